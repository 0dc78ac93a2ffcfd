// The real main queue: waiting for work on the thread that runs GLib's default main context.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "quon_os/glib.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MainQueuePort, OnMainWaitAnswersFromTheLoopThreadAndGivesUpWhileNoLoopRuns) {
  const quon_render::port::MainQueue main = quon_render::os::main_queue_port();

  // No loop runs yet: nothing starts the work, the wait gives up and the work stays queued.
  std::atomic<bool> late_ran{false};
  const std::optional<int> none = quon_render::os::on_main_wait<int>(
      main,
      [&] {
        late_ran = true;
        return 1;
      },
      base::system_clock(), 20ms);
  EXPECT_EQ(none, std::nullopt);

  const quon_os::glib::MainLoop owned_loop{g_main_loop_new(nullptr, FALSE)};  // GLib's default main context
  GMainLoop* loop = owned_loop.get();
  std::thread::id loop_id;
  std::atomic<bool> started{false};
  std::thread loop_thread([&] {
    loop_id = std::this_thread::get_id();
    started = true;
    g_main_loop_run(loop);
  });
  while (!started) std::this_thread::yield();

  // The queue keeps posting order, so the abandoned work has had its turn before this answer.
  const std::optional<std::thread::id> ran_on = quon_render::os::on_main_wait<std::thread::id>(
      main, [] { return std::this_thread::get_id(); }, base::system_clock());
  EXPECT_EQ(ran_on, std::optional{loop_id});
  EXPECT_FALSE(late_ran.load());

  main.post([loop] { g_main_loop_quit(loop); });  // from inside the loop: it cannot be missed
  loop_thread.join();
}

}  // namespace
