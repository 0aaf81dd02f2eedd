// How the program was started: its command line, the path it was started by, and the file
// it runs from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace base {

// The command line exactly as the program was started (first word included); set once by main.
inline std::vector<std::string> command_line;

// The running executable's file (the target of /proc/self/exe), or "" when it cannot be read.
// Once that file has been replaced on disk (a package upgrade renames a new file over it),
// the path where it was: the place the new file now has.
std::string executable_path();

// True when the file the process runs from is no longer on disk: replaced by another file
// under its name, or deleted.
bool running_file_replaced();

// True when path names (through any links) the very file the process runs from, by device
// and inode.
bool is_running_file(const std::string& path);

// What a program-path search finds at a candidate path.
enum class Candidate {
  absent,        // no executable file there: the shell would look further
  running_file,  // the file this process runs from, or the file put in its place since
  other_file,    // an executable file, but another one
};

// The path the program was started by, worked out from plain values:
// - a first word with a "/" is made absolute against working_dir and normalised lexically,
//   without resolving symbolic links;
// - a bare name is found as the shell found it: the first executable candidate along
//   path_value (an empty entry is the working directory), kept as that path (links unresolved);
// - running_file when the working directory is needed but unknown, the search finds nothing
//   or finds another file than the running one, or the first word is empty.
std::string choose_program_path(const std::string& first_word,
                                const std::optional<std::string>& path_value,
                                const std::optional<std::string>& working_dir,
                                const std::function<Candidate(const std::string&)>& classify,
                                const std::string& running_file);

// choose_program_path over this process: the first command-line word, PATH, the working
// directory and the executable file. Throws nothing.
std::string program_path();

}  // namespace base
