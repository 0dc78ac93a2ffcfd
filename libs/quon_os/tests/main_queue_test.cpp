// Work posted to the main queue runs on the thread iterating GLib's default main context, in posting order.
#include "quon_os/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(MainQueue, RunsOnTheLoopThreadInEachPostersOrderAndNeverInsidePost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  GMainContext* ctx = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(ctx));  // this thread is the main thread of the test
  const auto loop_thread = std::this_thread::get_id();

  std::vector<std::pair<int, int>> ran;  // touched only on the loop thread
  std::atomic<int> off_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        quon_os::main_queue::post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) off_thread++;
          ran.emplace_back(t, i);
        });
    });

  // Posted from the loop thread itself: not run inside post.
  bool mine = false;
  quon_os::main_queue::post([&] { mine = true; });
  EXPECT_FALSE(mine);

  for (auto& p : posters) p.join();
  while (ran.size() < kThreads * kEach + 0u || !mine) g_main_context_iteration(ctx, TRUE);
  g_main_context_release(ctx);

  EXPECT_EQ(off_thread.load(), 0);
  ASSERT_EQ(ran.size(), size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

}  // namespace
