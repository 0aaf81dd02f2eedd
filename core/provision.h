// Placing the core executable and its rule data in the state directory.
//
// Locks: the provisioning lock (in provision.cpp) guards the directory set by set_core_source
// and every copy into the state directory, so that two copies never overlap. The core's start
// (core/xray.cpp) provisions through provision_from_source while it holds the core lock: the
// core lock is always taken first, the provisioning lock second, and no box is requested
// under either.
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
