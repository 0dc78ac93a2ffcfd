#include "quon_os/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

#include "quon_os/glib.hpp"

namespace quon_os::main_queue {
namespace {

// One queue drained by one idle source at a time: the order does not depend on how GLib orders its sources.
struct Queue {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> work;
  bool scheduled = false;
};

Queue& queue() {
  static auto* q = new Queue;  // never destroyed: posting threads may outlive static destruction
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.work);
  }
  for (auto& w : batch) w();
  std::lock_guard lock(q.mu);
  if (!q.work.empty()) return G_SOURCE_CONTINUE;  // posted meanwhile: the next iteration, after other sources
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void post(std::move_only_function<void()> work) {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.work.push_back(std::move(work));
  if (q.scheduled) return;
  q.scheduled = true;
  const glib::Source source{g_idle_source_new()};
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), drain, nullptr, nullptr);
  g_source_attach(source.get(), g_main_context_default());  // wakes the context; the context keeps its own reference
}

}  // namespace quon_os::main_queue
