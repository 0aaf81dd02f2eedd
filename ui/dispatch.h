// Running work on the UI thread from any thread.
#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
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

// Runs fn on the UI thread and waits for its result; an exception thrown by fn is
// re-thrown here. On the UI thread itself fn is simply called. A call dropped unrun ends
// the wait with std::future_error (broken promise) instead of a hang.
template <typename F>
auto run_on_ui(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_ui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::future<R> result = task->get_future();
  // The queued call must own the task alone: dropped unrun, it takes the task with it and
  // the wait below ends with a broken promise.
  post_to_ui([task = std::move(task)] { (*task)(); });
  return result.get();
}

}  // namespace ui
