/*
 * Pure functions over the health: next_health decides the transition, notice_for compares its two
 * ends, and the rest map the results to catalogue keys. No state is kept here, so note_health
 * holds its lock from reading the old health to storing the new one.
 */
#include "connection/health.h"

namespace connection {

Health next_health(Health current, HealthEvent event) {
  // These two events decide the result from any health, so they come before the guard below; after
  // it, a connect could never leave not_connected.
  switch (event) {
    case HealthEvent::connected: return Health::working;
    case HealthEvent::disconnected: return Health::not_connected;
    default: break;
  }
  if (current == Health::not_connected) return current;  // a finding of a connection since ended
  switch (event) {
    case HealthEvent::probe_answered: return Health::working;
    case HealthEvent::probes_failed_network_up: return Health::repairing;
    case HealthEvent::probes_failed_network_down: return Health::no_network;
    default: return current;
  }
}

Notice notice_for(Health before, Health after) {
  if (before == after || before == Health::not_connected || after == Health::not_connected)
    return Notice::none;
  if (before == Health::working)
    return after == Health::no_network ? Notice::no_network : Notice::lost;
  // Working, repairing, no_network, working gives lost, none, restored.
  if (after == Health::working) return Notice::restored;
  return Notice::none;  // between repairing and no_network: still the same outage
}

const char* status_text_key(Health health) {
  // Without a default, compilers can warn when a new health has no text.
  switch (health) {
    case Health::not_connected: return "status_not_connected";
    case Health::working: return "status_working";
    case Health::repairing: return "status_repairing";
    case Health::no_network: return "status_no_network";
  }
  return "status_not_connected";  // not reached: every value is handled above
}

NoticeKeys notice_keys(Notice notice) {
  switch (notice) {
    // The null summary makes tell() return without sending.
    case Notice::none: return {nullptr, nullptr};
    case Notice::lost: return {"notice_lost_title", "notice_lost_body"};
    case Notice::no_network: return {"notice_no_network_title", "notice_no_network_body"};
    case Notice::restored: return {"notice_restored_title", "notice_restored_body"};
  }
  return {nullptr, nullptr};  // not reached: every value is handled above
}

}  // namespace connection
