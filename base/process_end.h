// The process's one end once an update is under way: its image replaced by the new program,
// or the session's end with its clean-up, never both; and the session-end signals (SIGTERM,
// SIGHUP, SIGINT) that arrive meanwhile, kept for whichever end comes.
#pragma once

#include <signal.h>

namespace base {

// The session-end signals, as one set.
sigset_t session_signals();

// Unblocks the session-end signals on the calling thread; one held pending (an update's
// restart holds them for the new start) is taken at once.
void release_session_signals();

// Wraps the handlers installed for the session-end signals (call once they are in place): a
// signal seen while the exec is claimed is sent on to the exec's thread, which holds it
// blocked, so that it stays pending into the new image; every other is passed to the handler
// it wraps, after it has been noted.
void watch_session_signals();

// Claims the end for the exec, on the thread that will exec, with the session-end signals
// blocked in it. False once the session's end has claimed it or a session-end signal was
// seen: the session's end is under way and ends the process.
bool claim_exec();
// The exec failed: the claim is given up, and a session's end waiting for it goes on.
void release_exec();

// Claims the end for the session's end; while the exec is claimed, waits for it (the process
// image is replaced meanwhile) or for its failure.
void claim_session_end();

}  // namespace base
