// Placing the core executable and its rule data in the state directory.
//
// The provisioning lock (in provision.cpp) guards the directory set by set_core_source and
// every copy into the state directory, so that two copies never overlap. The core's start
// provisions through provision_from_source under the core lock; where each lock stands in the
// order of all of them is written in connection/connection.h.
#pragma once

#include <optional>
#include <string>

namespace core {

// Places the core executable and its rule data in the state directory, taken from the
// resource directory (or from the directory set by set_core_source).
void ensure_xray_binary();

// The same, taken from resource_dir.
void ensure_xray_binary(const std::string& resource_dir);

// Where provisioning takes the core from; empty (the default) means the resource directory.
void set_core_source(const std::string& dir);

// ensure_xray_binary() for the core's start: the first failed copy's "file: the system's
// reason", or nothing. A failed copy is not an error here: the start goes on with whatever
// the state directory holds, and the reason is only told when the core then does not start.
std::optional<std::string> provision_from_source();

}  // namespace core
