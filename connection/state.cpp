// The connection's state and health, the view the windows show, and the calls into them.
#include <mutex>

#include "base/installed.h"
#include "connection/internal.h"
#include "core/xray.h"
#include "desktop/notify.h"
#include "desktop/recovery.h"
#include "text/catalogue.h"

namespace connection {

namespace internal {

std::timed_mutex switch_lock;
std::mutex state_lock;
bool closed = false;
std::atomic<bool> close_requested{false};

}  // namespace internal

namespace {

std::atomic<State> current{State::disconnected};

// Guards a change of health with the notice it gives, so that two changes never both give
// the same notice.
std::mutex health_mutex;
std::atomic<Health> current_health{Health::not_connected};

// Whether the desktop proxy points at the core as far as this run knows: set by a switch-on
// that went through, cleared by a switch-off. And whether this run ever switched it on, which
// tells what a failed switch-off can say.
std::atomic<bool> desktop_proxy_set{false};
std::atomic<bool> switched_on_once{false};

base::Installed<Windows> windows;

std::mutex view_mutex;
// Sequences running or started; guarded by view_mutex.
int busy = 0;
bool closing = false;

Windows installed() { return windows.get(); }

View view_locked() {
  return View{current.load() == State::connected, busy > 0, closing, current_health.load(),
              desktop_proxy_set.load()};
}

void tell(Notice notice) {
  const NoticeKeys keys = notice_keys(notice);
  if (!keys.summary) return;
  desktop::send_notification(text::get_text("app_title"), text::get_message(keys.summary),
                             text::get_message(keys.body));
}

}  // namespace

namespace internal {

void publish() {
  if (const auto show = installed().show_view) show(view());
}

void set_state(State s) {
  current = s;
  note_health(s == State::connected ? HealthEvent::connected : HealthEvent::disconnected);
}

void info_box(const std::string& title, const std::string& text) {
  base::ask(installed().boxes.info, title, text);
}

void error_box(const std::string& title, const std::string& text) {
  base::ask(installed().boxes.error, title, text);
}

bool autostart_ticked() {
  const auto ticked = installed().autostart_ticked;
  return ticked && ticked();
}

void change_busy(int by) {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    busy += by;
  }
  publish();
}

bool start_busy() {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    if (busy > 0 || closing) return false;
    ++busy;
  }
  publish();
  return true;
}

bool start_closing() {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    if (closing) return false;
    closing = true;
  }
  publish();
  return true;
}

void end_closing() {
  {
    std::lock_guard<std::mutex> lock(view_mutex);
    closing = false;
  }
  publish();
}

desktop::SwitchOutcome switch_desktop_proxy(bool on) {
  const desktop::SwitchOutcome outcome = desktop::set_linux_proxy(on);
  if (on) {
    desktop_proxy_set = outcome.ok();
    if (outcome.mode_switched) switched_on_once = true;
  } else {
    desktop_proxy_set = false;
  }
  return outcome;
}

bool ever_switched_on() { return switched_on_once.load(); }

}  // namespace internal

State state() { return current.load(); }

bool connected() { return current.load() == State::connected; }

Health health() { return current_health.load(); }

void note_health(HealthEvent event) {
  Notice notice = Notice::none;
  {
    std::lock_guard<std::mutex> lock(health_mutex);
    const Health before = current_health.load();
    const Health after = next_health(before, event);
    current_health = after;
    notice = notice_for(before, after);
  }
  internal::publish();
  // On the caller's worker: the notification service may take its time to answer.
  if (notice != Notice::none) tell(notice);
}

bool adopt_running_connection() {
  const bool adopted = core::take_over_cores([] {
    const std::optional<desktop::ProxySettings> settings = desktop::read_proxy_settings();
    return settings && desktop::is_our_proxy(*settings);
  });
  if (!adopted) return false;
  desktop_proxy_set = true;
  switched_on_once = true;
  internal::set_state(State::connected);
  return true;
}

void set_windows(Windows w) {
  windows.install(std::move(w));
  internal::publish();
}

const char* status_text_key(const View& view) {
  if (view.connected && view.health == Health::working && !view.desktop_proxy_set)
    return "status_working_proxy_unset";
  return status_text_key(view.health);
}

View view() {
  std::lock_guard<std::mutex> lock(view_mutex);
  return view_locked();
}

}  // namespace connection
