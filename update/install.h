// Putting a verified download in place of the program file and restarting into it, and the
// registry of the files an update is writing, which a close deletes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "update/download.h"

namespace update {

// Adds owner-execute to the download and puts it in place of the program file with one
// rename; across file systems through a flushed copy in the program's directory. A program
// path that is a symbolic link keeps the link: the file it names is replaced. The download is
// closed and gone afterwards; on failure the program file is as it was. The new file takes
// the replaced file's permission bits plus owner-execute. after_copy, when given, runs once
// the copy across file systems is written and before it is renamed (for tests). Throws
// std::runtime_error with the text the user sees.
void install_update(Download& download, const std::string& program,
                    const std::function<void(const std::string& copy)>& after_copy = {});

// Closes the download's descriptor and removes its file, when there is one.
void discard_download(Download& download);

// Deletes the files of an update still under way (the download in /tmp and a copy being
// written beside the program), for a close that ends the process meanwhile.
void discard_unfinished_download();

// g_mkstemp_full on tmpl (0600), the new file noted as unfinished under the registry's lock,
// so that a close never misses a file just made; discard_download forgets it. The descriptor,
// or -1 with errno set.
int create_unfinished(std::string& tmpl, int flags);

// Replaces the process image with program and argv, the environment unchanged, no descriptor
// beyond the standard three kept, the session-end signals blocked for the new start to take.
// Returns only by throwing, with the system's reason. Never returns once the session's end
// has begun (base/process_end.h): that end ends the process.
void restart_program(const std::string& program, const std::vector<std::string>& argv);

}  // namespace update
