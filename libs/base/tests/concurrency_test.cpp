/*
 * Exercises the channel, the named thread starter and the fake clock, partly with real threads and
 * partly on simulated time. The channel tests follow values from sender copies to the one receiver
 * and check what it reports when the queue is empty, the wait runs out or the last sender is gone.
 * Time-outs run on a FakeClock, whose recorded pauses show how long the code asked to wait.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/thread.hpp"

namespace {

TEST(Channel, DeliversInOrderAndEndsWithTheLastSender) {
  auto [tx, rx] = base::channel<int>();
  {
    // The copy dies at the end of this block while tx lives on, so the drained channel below
    // reports Empty and not yet Closed.
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
  }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), base::RecvError::Empty);
  base::testing::FakeClock clock;
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), clock).error(), base::RecvError::Timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv().error(), base::RecvError::Closed);
}

TEST(Channel, ManyProducersNothingLost) {
  auto [tx, rx] = base::channel<int>();
  std::vector<std::thread> producers;
  // Each thread owns its own sender copy, which goes when the thread's lambda is destroyed. Values
  // encode producer and position: 2 * 1000 + 5 is the sixth value of producer 2.
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  { auto drop = std::move(tx); }
  std::set<int> seen;
  std::vector<int> last(4, -1);
  // Ends on the Closed error, once all queued values are taken and no sender is left. If this
  // thread still held its own sender, the loop would never finish.
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v, last[p]);  // per-producer order
    last[p] = *v;
    seen.insert(*v);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), 4000u);
}

TEST(Channel, WaitsOnTheCallersClockAndAMovedFromSenderRefuses) {
  auto [tx, rx] = base::channel<int>();
  base::testing::FakeClock clock(5'000);
  // Nothing queued: the wait is a pause of the whole time-out on the caller's clock, not of real time.
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(30), clock).error(), base::RecvError::Timeout);
  EXPECT_EQ(clock.sleeps(), std::vector<uint64_t>{30'000'000'000});
  // The clock started at 5,000 ns and moved on by the full 30 s.
  EXPECT_EQ(clock.now_ns(), 30'000'005'000u);
  // A value sent while the receiver waits is taken at once.
  clock.on_sleep([&tx](uint64_t) { tx.send(7); });
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(1), clock).value(), 7);

  auto moved = std::move(tx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): the moved-from sender is what is tested
  EXPECT_TRUE(moved.send(2));
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = base::channel<std::string>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send("x"));
}

TEST(SpawnNamed, KeepsFullNameAndKernelPrefix) {
  std::string full, kernel;
  std::thread t = base::spawn_named_joinable("quon-glasses-render", [&] {
    full = base::thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  // Both strings are written by the other thread, so they may be read only after the join.
  t.join();
  EXPECT_EQ(full, "quon-glasses-render");
  // Linux keeps at most 15 characters of a thread name plus the final NUL.
  EXPECT_EQ(kernel, "quon-glasses-re");
}

TEST(FakeClock, RecordsPausesAndAdvances) {
  base::testing::FakeClock clock(0);
  int hooked = 0;
  clock.on_sleep([&](uint64_t) { ++hooked; });
  clock.sleep_secs(0.8);
  clock.sleep(std::chrono::milliseconds(1600));
  EXPECT_EQ(clock.now_ns(), 2'400'000'000u);
  EXPECT_EQ(clock.sleeps(), (std::vector<uint64_t>{800'000'000, 1'600'000'000}));
  EXPECT_EQ(hooked, 2);
  // Two pauses are already recorded, so this succeeds; the third never comes and the next call
  // gives up.
  EXPECT_TRUE(clock.wait_for_sleeps(2, std::chrono::milliseconds(1)));
  EXPECT_FALSE(clock.wait_for_sleeps(3, std::chrono::milliseconds(1)));
}

}  // namespace
