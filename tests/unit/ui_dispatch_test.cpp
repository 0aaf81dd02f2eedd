// Running work on the UI thread: inline on the UI thread itself, a worker's result and its
// exception carried back, and a call whose loop drops it unrun ending the wait with an error
// instead of a hang. A private main context stands for the UI loop; no display is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/support.h"
#include "ui/dispatch.h"

namespace {

struct UiLoop : ::testing::Test {
  GMainContext* context = g_main_context_new();
  void SetUp() override { ui::set_ui_thread(context); }
  void TearDown() override {
    ui::set_ui_thread(nullptr);
    if (context) g_main_context_unref(context);
  }
  // Turns the loop until done holds; bounded.
  void iterate_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(context, FALSE);
      std::this_thread::yield();
    }
  }
};

TEST_F(UiLoop, RunsInlineOnTheUiThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // Nothing iterates the loop here, so only an inline call can return.
  EXPECT_EQ(ui::run_on_ui([&] {
              ran_on = std::this_thread::get_id();
              return 7;
            }),
            7);
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(g_main_context_pending(context));
}

TEST_F(UiLoop, WorkerGetsTheValueComputedOnTheUiThread) {
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  int result = 0;
  bool worker_on_ui = true;
  std::thread worker([&] {
    worker_on_ui = ui::on_ui_thread();
    result = ui::run_on_ui([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    done = true;
  });
  iterate_until([&] { return done.load(); });
  worker.join();
  EXPECT_FALSE(worker_on_ui);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, ui_thread);
}

TEST_F(UiLoop, ExceptionOnTheUiThreadIsRethrownInTheWorker) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      ui::run_on_ui([]() -> int { throw std::runtime_error("box failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  iterate_until([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(caught, "box failed");
}

TEST_F(UiLoop, DroppedCallEndsTheWaitWithAnError) {
  // Detached, so that a worker which never returns fails the test instead of hanging it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = outcome->get_future();
  std::thread([ran, outcome] {
    try {
      ui::run_on_ui([ran] { *ran = true; });
      outcome->set_value("returned");
    } catch (const std::future_error&) {
      outcome->set_value("future_error");
    }
  }).detach();
  // The worker has queued its call once the loop has something pending.
  ASSERT_TRUE(test_support::wait_until([&] { return g_main_context_pending(context) != FALSE; },
                                       std::chrono::seconds(10)));
  // The loop goes away without ever running the call.
  g_main_context_unref(context);
  context = nullptr;
  ui::set_ui_thread(nullptr);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the worker still waits for a call that will never run";
  EXPECT_EQ(result.get(), "future_error");
  EXPECT_FALSE(*ran);
}

}  // namespace
