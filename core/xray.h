// Core process control.
#pragma once

#include <string>

namespace core {

// "start": stops any core, provisions, spawns, and answers whether the core still runs
// after 0.2 s. "stop": ends the known core and any core started from the state directory
// (result false). Other actions do nothing. Failures of pkill, of the execute bit or of
// querying files are thrown to the caller (std::runtime_error / std::system_error).
bool manage_xray(const std::string& action);

// Places the core executable and its rule data in the state directory.
void ensure_xray_binary();

}  // namespace core
