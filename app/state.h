// Process-wide state shared between the UI thread and the workers.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace app {

// Connection state: 0 disconnected, 1 connected. Written only by connect and disconnect.
inline std::atomic<int> proxy_state{0};
// A connect is due as soon as a core configuration has been written; cleared with exchange(false).
inline std::atomic<bool> pending_autostart{false};

// The command line exactly as the program was started (first word included).
inline std::vector<std::string> command_line;
// Whether this build's toolkit can decode the ICO window icon; settled once at start.
inline bool icon_decoder_available = false;

// The path the program was started by, made absolute against the working directory and
// normalised lexically, without resolving symbolic links.
std::string program_path();

}  // namespace app
