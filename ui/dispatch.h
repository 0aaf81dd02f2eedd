// Running work on the UI thread from any thread.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <type_traits>

namespace ui {

// Initialises the toolkit once (idempotent). False when no display can be opened.
bool ensure_toolkit();

// True on the thread that initialised the toolkit and runs its event loop.
bool on_ui_thread();

// Queues fn to run on the UI thread and returns at once.
void post_to_ui(std::function<void()> fn);

// Runs fn on the UI thread and waits for its result; an exception thrown by fn is
// re-thrown here. On the UI thread itself fn is simply called.
template <typename F>
auto run_on_ui(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_ui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::future<R> result = task->get_future();
  post_to_ui([task] { (*task)(); });
  return result.get();
}

}  // namespace ui
