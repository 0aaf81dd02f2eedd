// Core process control: start, stop, the life check, the core's output. Placing its files is
// core/provision.h.
#pragma once

#include <functional>
#include <string>

#include "base/installed.h"

namespace core {

enum class CoreAction { start, stop };

// start: stops any core, provisions, spawns, and answers whether the core still runs after
// 0.2 s; a failed spawn is said in the error box (set_boxes). stop: ends the known core and any
// core started from the state directory (result false). Failures of pkill, of the execute bit or of
// querying files are thrown to the caller (std::runtime_error / std::system_error).
bool manage_xray(CoreAction action);

// What a start found: whether the core runs 0.2 s after its spawn and, when it ended by
// then, the first cause known: the system's reason for a copy of provisioning that failed,
// else the last line with text the core wrote on its standard output or error (empty when it
// wrote none). A failed spawn has shown its own box and gives no cause.
struct StartOutcome {
  bool running = false;
  std::string cause;
};

// The start of manage_xray, with the cause of a core that did not start.
StartOutcome start_xray();

// Whether the core started last by this process still runs (the child is checked under the
// core lock without waiting). A running core's output file is emptied here once it has grown
// past its bound.
bool core_running();

// Empties the core's output file once it has grown past its bound (1 MiB); the core appends,
// so it goes on writing at the new end. Called by every life check and every cycle of the
// watchdog.
void bound_output();

// The start's look at the cores running from the state directory before it. A core that is
// this process's own child (started before an update replaced the program's image) becomes
// the core started last when adopt, asked without the core lock held, says so; every other
// such core is ended, so that no core that nothing manages serves the ports. True when one
// was adopted.
bool take_over_cores(const std::function<bool()>& adopt);

// The boxes, installed at start-up; no box is shown before. Only the error box is asked for:
// after a failed spawn, with the core lock released.
void set_boxes(base::Boxes boxes);

// The pkill pattern that matches a core started from core_path: the path with every
// extended-regular-expression metacharacter escaped, then " run -c".
std::string core_pattern(const std::string& core_path);

}  // namespace core
