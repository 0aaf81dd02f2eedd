// How well the connection works, as the user sees it, and what each change tells the user.
#pragma once

namespace connection {

enum class Health {
  not_connected,  // the proxy is off
  working,        // connected and the probe through the proxy answers
  repairing,      // connected, two probes failed while the plain network answers
  no_network,     // connected, two probes failed and the direct probe failed too
};

// What moves the health: the user's connect and disconnect (or close), and the watchdog's
// findings.
enum class HealthEvent {
  connected,
  disconnected,
  probe_answered,
  probes_failed_network_up,
  probes_failed_network_down,
};

// The health after an event. The watchdog's findings count only while connected; a
// successful probe after a failure, or a connect, makes it working.
Health next_health(Health current, HealthEvent event);

// What a change of health tells the user through a desktop notification.
enum class Notice {
  none,
  lost,        // stopped working while the network works: reconnecting with fresh data
  no_network,  // stopped working because the network is down
  restored,    // works again after one of the two above
};

// The notice for a change from before to after. One when the connection leaves working
// (lost or no_network, by where it went) and one when it comes back (restored). Nothing
// for the user's own connect, disconnect or close (any change from or to not_connected),
// nothing when the health stays the same, and nothing between repairing and no_network:
// one outage gives one pair of notices however often its cause changes, so a flapping
// network cannot pile them up; the status line shows which of the two it is.
Notice notice_for(Health before, Health after);

// Catalogue keys: the status line's text (text::get_text) for a health, and the summary and
// body (text::get_message) of a notice; both nullptr for Notice::none.
const char* status_text_key(Health health);
struct NoticeKeys {
  const char* summary;
  const char* body;
};
NoticeKeys notice_keys(Notice notice);

}  // namespace connection
