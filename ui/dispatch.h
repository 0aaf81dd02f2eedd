// Running work on the UI thread from any thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace ui {

// Initialises the toolkit once (idempotent) and makes the calling thread the UI thread.
// False when no display can be opened.
bool ensure_toolkit();

// Makes the calling thread the UI thread, whose loop runs context (the default main context
// when nullptr). ensure_toolkit does this; a test without a display does it directly.
void set_ui_thread(GMainContext* context = nullptr);

// True on the UI thread.
bool on_ui_thread();

// Queues fn to run on the UI thread and returns at once. Should the queued call be dropped
// unrun (its main context destroyed), fn is destroyed without being called.
void post_to_ui(std::function<void()> fn);

// The session is ending: from now on no wait for the UI thread lasts (run_on_ui throws
// UiAbandoned), so that no worker stays blocked on a box nobody will answer, or on a UI
// thread that will not turn again (the display is gone). Any thread; cannot be undone.
void abandon_ui();
bool ui_abandoned();

struct UiAbandoned : std::runtime_error {
  UiAbandoned() : std::runtime_error("the session is ending") {}
};

namespace detail {
// The longest a waiter sleeps before it looks whether the UI was abandoned.
inline constexpr std::chrono::milliseconds ABANDON_LOOK{100};
}  // namespace detail

// Runs fn on the UI thread and waits for its result; an exception thrown by fn is
// re-thrown here. On the UI thread itself fn is simply called. A call dropped unrun ends
// the wait with std::future_error (broken promise) instead of a hang; once the UI is
// abandoned, the wait ends with UiAbandoned (fn may still run, or not).
template <typename F>
auto run_on_ui(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_ui_thread()) return fn();
  if (ui_abandoned()) throw UiAbandoned();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::future<R> result = task->get_future();
  // The queued call must own the task alone: dropped unrun, it takes the task with it and
  // the wait below ends with a broken promise.
  post_to_ui([task = std::move(task)] { (*task)(); });
  while (result.wait_for(detail::ABANDON_LOOK) != std::future_status::ready)
    if (ui_abandoned()) throw UiAbandoned();
  return result.get();
}

}  // namespace ui
