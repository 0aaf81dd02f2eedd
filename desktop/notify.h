// Desktop notifications through the session bus's notification service.
#pragma once

#include <string>

namespace desktop {

// How long one Notify call may take before it counts as unanswered.
inline constexpr int NOTIFY_TIMEOUT_MS = 2000;

// Shows one notification (summary and a one-line body) under app_name, with the program's
// icon and launcher named by the application id. Each notification replaces the previous one
// this process showed, so "lost" and "back" never stack. True when the service took it.
// When it cannot be delivered (no session bus, nobody owns the service's name, an error or
// no answer within NOTIFY_TIMEOUT_MS) it gives false; the first such failure of the process
// prints one "Notifications unavailable: " line, later ones print nothing.
// Blocks for up to a connection set-up plus the time-out: call it from a worker thread.
// Safe to call from several threads; calls are served one at a time.
bool send_notification(const std::string& app_name, const std::string& summary,
                       const std::string& body);

}  // namespace desktop
