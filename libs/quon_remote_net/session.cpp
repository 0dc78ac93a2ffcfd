/*
 * Runs one phone's display session from the first display list to teardown. Listeners turn control
 * messages, the bye signal, the connection's end and two timers into events on one queue;
 * session_loop handles them one by one, so messages and display checks do not overlap. Separate
 * tasks write control messages, apply input and pointer datagrams, and report the cursor and
 * clipboard. They meet in the Session, whose tables, pacer, audio and input sink each have a mutex
 * and whose counters are atomic. Teardown queues the Bye first and closes the connection only
 * after the writer had time to deliver it.
 */
#include "quon_remote_net/session.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/audio.hpp"
#include "quon_remote_net/framed.hpp"

namespace quon_remote_net::host {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace im = quon_remote::msg::input_msg;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quon_remote_net::host";
// In bytes. The ticker skips a longer text whole instead of cutting it.
constexpr size_t kMaxClipboard = 1'048'576;

// Ticks on an absolute schedule from its start: the first at once, and ticks that fell due while the owner
// was busy come back to back.
class Schedule {
 public:
  // On the steady clock itself: asio's timer waits for that clock's time points.
  Schedule(const quic::Executor& ex, std::chrono::nanoseconds period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

  // Returns at the next tick. A cancelled wait leaves the tick due.
  quic::Task<void> wait() {
    // The deadline is absolute, so work between ticks does not add up as drift: with a 100 ms
    // period and 30 ms of work, the wait is the remaining 70 ms.
    timer_.expires_at(next_);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) next_ += period_;
  }
  // Drops the ticks that fell due before now, keeping the schedule's phase.
  void skip_missed() {
    const auto now = std::chrono::steady_clock::now();
    if (next_ >= now || period_.count() <= 0) return;
    // The division counts whole periods. With a tick due at 0, a period of 100 ms and now at 250
    // ms, the next tick becomes 200 ms: it fires at once, and the one after it comes at 300 ms.
    next_ += ((now - next_) / period_) * period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

quic::Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  // The error goes into `ec`, so a cancelled sleep ends early without throwing from this wait.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A task started on the run time that can be cancelled (it stops at its next wait) and waited for.
class TaskHandle {
 public:
  TaskHandle() = default;
  // The completion handler holds its own reference to the state, so the signal and the flag live
  // as long as the task does. Dropping the handle neither cancels the task nor waits for it.
  TaskHandle(const quic::Executor& ex, quic::Task<void> task) : st_(std::make_shared<State>()) {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(st_->signal.slot(), [st = st_](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const asio::system_error& se) {
                         // An aborted operation is the normal end of a cancelled task, so it is
                         // not logged. Other failures are logged and go no further; join() reports
                         // nothing about them.
                         if (se.code() != asio::error::operation_aborted) {
                           base::logger::error(kTarget, "tarea de la sesión: {}", se.what());
                         }
                       } catch (const std::exception& x) {
                         base::logger::error(kTarget, "tarea de la sesión: {}", x.what());
                       }
                     }
                     // Set before the wake, so that a joiner that looks again finds the task
                     // ended.
                     st->done = true;
                     st->ended.notify();
                   }));
  }
  void cancel() const {
    // Neither the signal nor `done` has a lock, so this must not run at the same time as the
    // task's own completion.
    if (st_ && !st_->done) st_->signal.emit(asio::cancellation_type::terminal);
  }
  quic::Task<void> join() const {
    if (!st_) co_return;
    // Keeps the state alive through the wait even if the handle goes meanwhile.
    auto st = st_;
    while (!st->done) co_await st->ended.wait();
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool done = false;
    wake::Wake ended;
  };
  std::shared_ptr<State> st_;
};

// Takes the display's pipeline out of the table and stops it after the lock is released.
void stop_pipeline(Session& s, uint32_t display) {
  std::optional<Pipeline> p;
  {
    std::lock_guard lock(s.pipelines_mu);
    if (auto it = s.pipelines.find(display); it != s.pipelines.end()) {
      p = std::move(it->second);
      s.pipelines.erase(it);
    }
  }
  if (p) std::move(*p).stop();
}

// Saturates instead of wrapping: a plain cast would turn 4294967296 into 0.
uint32_t limit_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

void send_list_now(Session& s) {
  const auto list = s.display_list();
  s.send_displays(list, s.can_add());
}

void add_display(Session& s, const pm::AddDisplay& a) {
  Shared& sh = *s.shared;
  auto vd = sh.platform->virtual_displays();
  // A platform without virtual displays takes the same path as a full one. Whatever the outcome,
  // the list sent at the end is the phone's answer.
  if (!vd || !vd->can_add(limit_u32(s.max_displays.load()))) {
    base::logger::info(kTarget, "no se agrega otro monitor: no cabe en el teléfono");
  } else if ((vd = sh.platform->virtual_displays())) {
    std::vector<OwnDisplay> own;
    {
      std::lock_guard lock(s.own_mu);
      // Copied so that the lock is not held during the platform calls below.
      own = s.own_displays;
    }
    const std::string name = next_display_name(sh.platform->displays(), own);
    auto added = vd->add(a.width, a.height, a.refresh_hz, name);
    if (!added) {
      sh.emit(Error{fmt::format("no se pudo crear el monitor: {}", added.error().message)});
    } else if (!added->managed) {
      // Only a display that the platform does not manage itself is recorded as the session's own.
      // That record is what marks it in display_list and gets it removed at teardown.
      std::lock_guard lock(s.own_mu);
      s.own_displays.push_back(OwnDisplay{added->id, name});
    }
  }
  send_list_now(s);
}

void remove_display(Session& s, uint32_t display) {
  Shared& sh = *s.shared;
  bool found = false;
  {
    std::lock_guard lock(s.own_mu);
    found =
        std::any_of(s.own_displays.begin(), s.own_displays.end(), [&](const OwnDisplay& d) { return d.id == display; });
  }
  // The pipeline stops before its display goes away, and the record is erased last, so
  // display_list marks the display as own until it has been removed.
  if (found) {
    stop_pipeline(s, display);
    if (auto vd = sh.platform->virtual_displays()) vd->remove(display);
    {
      std::lock_guard lock(s.own_mu);
      std::erase_if(s.own_displays, [&](const OwnDisplay& d) { return d.id == display; });
    }
    send_list_now(s);
    return;
  }
  const auto list = s.display_list();
  const auto it = std::find_if(list.begin(), list.end(), [&](const msg::DisplayInfo& d) { return d.id == display; });
  // Beyond the session's own displays, only one listed with is_virtual 1 may be removed; unknown
  // ids and physical monitors are ignored. No list is sent here, as the periodic check reports the
  // change once the platform shows it.
  if (it == list.end() || it->is_virtual != 1) return;
  if (auto vd = sh.platform->virtual_displays()) vd->remove(display);
}

void set_mode(Session& s, const pm::SetMode& m) {
  const auto list = s.display_list();
  const auto it = std::find_if(list.begin(), list.end(), [&](const msg::DisplayInfo& d) { return d.id == m.display; });
  if (it == list.end() || m.width == 0 || m.height == 0) return;
  bool took = false;
  if (it->is_virtual != 0) {
    if (auto vd = s.shared->platform->virtual_displays()) took = vd->set_mode(m.display, m.width, m.height);
  } else {
    took = s.shared->platform->set_physical_mode(m.display, m.width, m.height);
  }
  // A new mode may show in the platform's list with a delay, so the next 20 quick checks compare
  // the list. The loop wakes their timer after this message.
  if (took) s.resend_ticks.store(20);
}

}  // namespace

// ---- the session ----

Session::Session(std::shared_ptr<Shared> sh, quic::Connection conn, ControlSender ctl, const pm::Hello& hello,
                 uint64_t max)
    : codecs(hello.codecs),
      word_a(hello.word_a),
      word_b(hello.word_b),
      byte_c(hello.byte_c),
      cursor_overlay(hello.cursor_overlay),
      shared(std::move(sh)),
      connection(std::move(conn)),
      control(std::move(ctl)),
      pacer(shared->start_bps, shared->min_bps, shared->max_bps, shared->fps),
      max_displays(max) {}

std::vector<msg::DisplayInfo> Session::display_list() {
  std::vector<uint32_t> own;
  {
    std::lock_guard lock(own_mu);
    for (const auto& d : own_displays) own.push_back(d.id);
  }
  auto list = shared->platform->displays();
  // Displays with a zero side are hidden from the phone and from the code that looks displays up
  // in this list.
  std::erase_if(list, [](const msg::DisplayInfo& d) { return d.width == 0 || d.height == 0; });
  for (auto& d : list) {
    // The value 2 marks a virtual display this session created, whatever the platform reported;
    // set_mode treats 0 as physical and other values as virtual.
    if (std::find(own.begin(), own.end(), d.id) != own.end()) d.is_virtual = 2;
  }
  return list;
}

bool Session::can_add() {
  auto vd = shared->platform->virtual_displays();
  return vd && vd->can_add(limit_u32(max_displays.load()));
}

void Session::send_displays(const std::vector<msg::DisplayInfo>& list, bool can_add) {
  // The ids are gathered only when the line will be logged.
  if (base::logger::enabled(base::logger::Level::Info)) {
    std::vector<uint32_t> ids;
    for (const auto& d : list) ids.push_back(d.id);
    base::logger::info(kTarget, "pantallas al teléfono: [{}]{}", fmt::join(ids, ", "),
                       can_add ? "" : " (no cabe otra)");
  }
  // Modes go into the queue ahead of the list, so the phone already has a monitor's resolutions
  // when the list arrives. A monitor without known modes gets no such message.
  for (const auto& d : list) {
    if (d.is_virtual != 0) continue;
    auto modes = shared->platform->physical_modes(d.id);
    if (modes.empty()) continue;
    std::vector<std::string> pairs;
    for (const auto& m : modes) pairs.push_back(fmt::format("({}, {})", m.width, m.height));
    base::logger::info(kTarget, "resoluciones del monitor {}: [{}]", d.id, fmt::join(pairs, ", "));
    control.send(hm::Modes{d.id, std::move(modes)});
  }
  control.send(hm::Displays{list, can_add});
}

void Session::wake_pipelines() {
  std::lock_guard lock(pipelines_mu);
  // All pipelines are woken, not just the acknowledged display's, because they share one pacer.
  for (auto& [id, p] : pipelines) {
    if (p.shared) p.shared->cv.notify_all();
  }
}

std::string next_display_name(const std::vector<msg::DisplayInfo>& displays, const std::vector<OwnDisplay>& own) {
  std::set<std::string> taken;
  for (const auto& d : displays) taken.insert(d.name);
  // Own names count as well, so a display the platform does not list yet still keeps its name
  // reserved.
  for (const auto& d : own) taken.insert(d.name);
  // Takes the lowest free number: with "Quonix 1" and "Quonix 3" taken, the result is "Quonix 2".
  for (uint64_t n = 1;; ++n) {
    std::string name = fmt::format("Quonix {}", n);
    if (!taken.contains(name)) return name;
  }
}

void send_if_changed(Session& s, LastSent& last) {
  auto list = s.display_list();
  const bool can_add = s.can_add();
  if (list == last.list && can_add == last.can_add) return;
  // Collected before `last` is overwritten, since the old sizes are needed. A display that is new
  // in the list does not count as resized.
  std::vector<uint32_t> resized;
  for (const auto& d : list) {
    const auto old =
        std::find_if(last.list.begin(), last.list.end(), [&](const msg::DisplayInfo& o) { return o.id == d.id; });
    if (old != last.list.end() && (old->width != d.width || old->height != d.height)) resized.push_back(d.id);
  }
  last.list = list;
  last.can_add = can_add;
  s.send_displays(list, can_add);
  for (const uint32_t id : resized) {
    // The stored request is copied out so that watches_mu is free while watch runs. Repeating the
    // request comes after the new list is queued; a display the phone does not watch is left
    // alone.
    std::optional<WatchRequest> req;
    {
      std::lock_guard lock(s.watches_mu);
      if (auto it = s.watches.find(id); it != s.watches.end()) req = it->second;
    }
    if (req) watch(s, id, req->width, req->height, req->fps);
  }
}

namespace {

// Each overload returns whether the session goes on, and only Bye ends it. The mutexes are taken
// one after another, not nested; keeping it so avoids deadlocks between them.
struct Handler {
  Session& s;
  Shared& sh;
  bool operator()(pm::Unwatch& x) const {
    {
      std::lock_guard lock(s.watches_mu);
      // If the request stayed, a later change of the display's size would make send_if_changed
      // watch it again.
      s.watches.erase(x.display);
    }
    stop_pipeline(s, x.display);
    std::lock_guard lock(s.pacer_mu);
    s.pacer.remove_display(x.display);
    return true;
  }
  bool operator()(pm::SetKind& x) const {
    std::lock_guard lock(s.pacer_mu);
    s.pacer.set_kind(x.display, static_cast<uint8_t>(x.kind));
    return true;
  }
  bool operator()(pm::Ack& x) const {
    {
      std::lock_guard lock(s.pacer_mu);
      s.pacer.on_ack(x.display, x.seq, framed::mono_us(s.shared->clock()));
    }
    s.wake_pipelines();
    return true;
  }
  bool operator()(pm::Watch& x) const {
    watch(s, x.display, x.width, x.height, x.fps);
    return true;
  }
  bool operator()(pm::Refresh& x) const {
    // Holding the shared state by pointer lets the table's lock go before the pipeline's mutex is
    // taken, and keeps the state alive if the pipeline is removed meanwhile.
    std::shared_ptr<PipeShared> ps;
    {
      std::lock_guard lock(s.pipelines_mu);
      if (auto it = s.pipelines.find(x.display); it != s.pipelines.end()) ps = it->second.shared;
    }
    if (ps) {
      {
        std::lock_guard lock(ps->mu);
        // Changed under the mutex, so a waiter that tests the flag under it cannot miss the wake
        // between its test and its wait.
        ps->key = true;
      }
      ps->cv.notify_all();
    }
    std::lock_guard lock(s.pacer_mu);
    s.pacer.clear_sent(x.display);
    return true;
  }
  bool operator()(pm::Clipboard& x) const {
    if (auto c = sh.platform->clipboard()) c->set(x.text);
    return true;
  }
  bool operator()(pm::AddDisplay& x) const {
    add_display(s, x);
    return true;
  }
  bool operator()(pm::RemoveDisplay& x) const {
    remove_display(s, x.display);
    return true;
  }
  bool operator()(pm::Ping& x) const {
    s.control.send(hm::Pong{x.value});
    return true;
  }
  bool operator()(pm::Bye&) const { return false; }
  bool operator()(pm::SetMode& x) const {
    set_mode(s, x);
    return true;
  }
  bool operator()(pm::Arrange& x) const {
    if (auto vd = sh.platform->virtual_displays()) {
      if (vd->arrange(x.placed)) s.resend_ticks.store(20);
    }
    return true;
  }
  bool operator()(pm::MaxDisplays& x) const {
    s.max_displays.store(x.max);
    // One quick check is enough: the new limit already counts, and the check sends the list again
    // if can_add came out different.
    s.resend_ticks.store(1);
    return true;
  }
  bool operator()(pm::Audio& x) const {
    // shared_from_this needs a session owned by a shared_ptr, as session_loop creates it.
    audio::request(s.shared_from_this(), x.codecs);
    return true;
  }
  // The handshake's messages and motion capture have no place in a display session.
  bool operator()(auto&) const { return true; }
};

}  // namespace

// The alternatives are visited as non-const lvalues. A new overload must therefore take T& like
// the others: with const T& the catch-all auto& would be the better match and swallow the message.
bool handle(Session& s, msg::PhoneMsg m) { return std::visit(Handler{s, *s.shared}, m); }

// ---- the loop ----

namespace {

struct PhoneMessage {
  // Empty when the read gave no message; the loop then ends the session.
  std::optional<msg::PhoneMsg> m;
};
struct ByeChanged {
  // Empty when the wait ended without a reason; the session still ends, with the reason left at
  // None.
  std::optional<ByeReason> reason;
};
struct ConnectionClosed {};
struct DisplayCheck {};
struct QuickCheck {};
using LoopEvent = std::variant<PhoneMessage, ByeChanged, ConnectionClosed, DisplayCheck, QuickCheck>;

// What the loop waits on: the events its listeners deliver, in the order they came.
struct Events {
  // The queue and the flag have no lock, so the listeners and the loop must not run in parallel
  // with each other.
  std::deque<LoopEvent> queue;
  wake::Wake arrived;
  bool message_pending = false;  // the reader's last message is not handled yet
  wake::Wake message_taken;
  wake::Wake quick_armed;  // the quick checks have a count again
  void push(LoopEvent e) {
    queue.push_back(std::move(e));
    arrived.notify();
  }
};

// Reads the next message only once the loop has handled the one before.
quic::Task<void> read_messages(std::shared_ptr<Events> ev, quic::RecvStream* recv) {
  for (;;) {
    auto m = co_await read_phone_msg(*recv);
    const bool last = !m;
    // Raised before the push, so that the loop cannot clear it before it is set.
    ev->message_pending = true;
    ev->push(PhoneMessage{std::move(m)});
    if (last) co_return;
    while (ev->message_pending) co_await ev->message_taken.wait();
  }
}

quic::Task<void> watch_bye(std::shared_ptr<Events> ev, std::shared_ptr<ByeChannel> bye) {
  auto v = co_await bye->changed();
  ev->push(ByeChanged{v});
}

quic::Task<void> watch_closed(std::shared_ptr<Events> ev, quic::Connection conn) {
  (void)co_await conn.closed();
  ev->push(ConnectionClosed{});
}

quic::Task<void> display_checks(std::shared_ptr<Events> ev, std::chrono::nanoseconds period) {
  Schedule schedule(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await schedule.wait();
    ev->push(DisplayCheck{});
  }
}

// Ticks only while the session's count of quick checks is not 0; ticks that fell due meanwhile are dropped.
quic::Task<void> quick_checks(std::shared_ptr<Events> ev, std::shared_ptr<Session> s, std::chrono::nanoseconds period) {
  Schedule schedule(co_await asio::this_coro::executor, period);
  for (;;) {
    if (s->resend_ticks.load() == 0) {
      while (s->resend_ticks.load() == 0) co_await ev->quick_armed.wait();
      // Without this, a minute of idling with a 100 ms period would be followed by some 600 ticks
      // back to back, using up the count at once.
      schedule.skip_missed();
    }
    co_await schedule.wait();
    // The count is lowered by the loop when it handles the event, not here, so a few ticks may
    // still be queued when it reaches 0.
    ev->push(QuickCheck{});
  }
}

}  // namespace

quic::Task<void> session_loop(std::shared_ptr<Shared> shared, quic::Connection connection, quic::BiStream control,
                              pm::Hello hello, uint8_t max, std::shared_ptr<ByeChannel> bye) {
  const auto ex = co_await asio::this_coro::executor;
  const HostTimings t = shared->timings;

  // 1, 2. The session and its control writer.
  auto [tx, rx] = control_queue();
  auto session = std::make_shared<Session>(shared, connection, std::move(tx), hello, max);
  session->runtime = ex;
  // The stream's sending half moves into the writer, which thereby is the only one to write on it;
  // everyone else queues messages through session->control.
  const TaskHandle writer(ex, write_control(std::move(rx), std::move(control.send)));

  // 3. The first display list.
  LastSent last{session->display_list(), session->can_add()};
  // Sent without a comparison; `last` is the baseline that later checks compare with.
  session->send_displays(last.list, last.can_add);

  // 4. The session tasks, and the loop's own listeners.
  const TaskHandle tasks[] = {
      TaskHandle(ex, input_task(session)),
      TaskHandle(ex, datagram_task(session)),
      TaskHandle(ex, ticker(session, t.ticker_period)),
      TaskHandle(ex, cursor_task(session, t.cursor_period)),
  };
  auto events = std::make_shared<Events>();
  // 5. The timers.
  const TaskHandle listeners[] = {
      TaskHandle(ex, read_messages(events, &control.recv)),
      TaskHandle(ex, watch_bye(events, bye)),
      TaskHandle(ex, watch_closed(events, connection)),
      TaskHandle(ex, display_checks(events, t.display_check)),
      TaskHandle(ex, quick_checks(events, session, t.quick_check)),
  };

  ByeReason reason = ByeReason::None;
  for (bool over = false; !over;) {
    while (events->queue.empty()) co_await events->arrived.wait();
    LoopEvent e = std::move(events->queue.front());
    events->queue.pop_front();
    if (auto* pmsg = std::get_if<PhoneMessage>(&e)) {
      // The session ends when there was no message to read or when the handler returned false for
      // a Bye.
      over = !pmsg->m || !handle(*session, std::move(*pmsg->m));
      // Lets read_messages fetch the next message. Until then it waits, so at most one phone
      // message is queued at a time.
      events->message_pending = false;
      events->message_taken.notify();
      // Handlers merely store a count; the sleeping timer is woken here for all of them.
      if (session->resend_ticks.load() != 0) events->quick_armed.notify();
    } else if (auto* b = std::get_if<ByeChanged>(&e)) {
      if (b->reason) reason = *b->reason;
      over = true;
    } else if (std::holds_alternative<ConnectionClosed>(e)) {
      over = true;
    } else {
      if (std::holds_alternative<QuickCheck>(e)) {
        uint32_t n = session->resend_ticks.load();
        // Lowers the count without passing 0, where a plain decrement would wrap to 4294967295. A
        // failed exchange reloads `n`, so a count stored meanwhile is respected: 20 becomes 19,
        // and a fresh 1 becomes 0.
        while (n != 0 && !session->resend_ticks.compare_exchange_weak(n, n - 1)) {
        }
        if (n == 0) continue;  // a tick that came after the count ran out
      }
      send_if_changed(*session, last);
    }
  }

  // Teardown.
  session->open.store(false);
  // Queued while the writer still runs. The writer stops after a Bye, so messages that other tasks
  // queue behind it are not sent.
  session->control.send(hm::Bye{reason});
  {
    // Declared outside the locked scope so that the guard is destroyed after audio_mu is released.
    std::optional<quon_remote::platform::Guard> guard;
    {
      std::lock_guard lock(session->audio_mu);
      ++session->audio.generation;
      guard = std::move(session->audio.guard);
      // A moved-from optional still counts as holding a value, so it is emptied explicitly.
      session->audio.guard.reset();
    }
  }
  {
    // The table is emptied under the lock and the pipelines are stopped without it, as in
    // stop_pipeline.
    std::map<uint32_t, Pipeline> pipelines;
    {
      std::lock_guard lock(session->pipelines_mu);
      pipelines = std::move(session->pipelines);
      session->pipelines.clear();
    }
    for (auto& [id, p] : pipelines) std::move(p).stop();
  }
  // Cancelling only asks: each task ends at its next wait, so what follows does not rely on them
  // having finished.
  for (const auto& task : tasks) task.cancel();
  for (const auto& l : listeners) l.cancel();
  std::shared_ptr<quon_remote::platform::InputSink> sink;
  {
    std::lock_guard lock(session->input_mu);
    sink = std::move(session->input_sink);
  }
  // Without an input stream no sink was stored, yet datagram_task may have moved the pointer, so
  // the platform is asked for one.
  if (!sink) sink = shared->platform->input();
  // Done here as well as in input_task, because a cancelled task may unwind before its own release
  // and leave keys or buttons held down.
  if (sink) sink->release_all();
  sink.reset();
  if (auto vd = shared->platform->virtual_displays()) {
    std::vector<uint32_t> own;
    {
      std::lock_guard lock(session->own_mu);
      // Displays managed by the platform are not put in this list by add_display, so they are not
      // removed with the session.
      for (const auto& d : session->own_displays) own.push_back(d.id);
    }
    for (const uint32_t id : own) vd->remove(id);
  }
  session->control.release();
  // Ends when the writer has finished or after writer_wait, whichever comes first, so an
  // unresponsive phone cannot hold up the teardown. Closing the connection before this could cut
  // off the Bye.
  co_await (writer.join() || sleep_for(t.writer_wait));
  connection.close(0, "bye");
  // read_messages holds a pointer to control.recv in this coroutine's frame, so the frame must not
  // go before that listener has ended.
  for (const auto& l : listeners) co_await l.join();
}

// ---- the session tasks ----

quic::Task<void> write_control(ControlReceiver queue, quic::SendStream stream) {
  for (;;) {
    auto m = co_await queue.recv();
    if (!m) co_return;
    const bool bye = std::holds_alternative<hm::Bye>(*m);
    if (!co_await framed::write_msg(stream, *m)) co_return;
    if (bye) {
      // Waits until delivery is confirmed or fails, because session_loop closes the connection
      // once this task ends.
      if (stream.finish()) (void)co_await stream.delivered();
      co_return;
    }
  }
}

quic::Task<void> send_video(quic::Connection connection, quon_remote::video::stream_head::Open open,
                            VideoReceiver queue) {
  // Waits while the peer's limit on streams is reached, and fails once the connection has an
  // error.
  auto stream = co_await connection.open_uni();
  if (!stream) co_return;
  const quon_remote::video::StreamHead head = open;
  // The head travels as a frame of its own with no payload, ahead of everything from the queue.
  const auto first = quon_remote::video::encode_message(head, {});
  if (!co_await framed::write_frame(*stream, first)) co_return;
  for (;;) {
    auto m = co_await queue.recv();
    // A closed queue leads to an orderly finish of the stream; a failed write returns without one.
    if (!m) break;
    if (!co_await framed::write_frame(*stream, *m)) co_return;
  }
  (void)stream->finish();
}

quic::Task<void> cursor_task(std::shared_ptr<Session> session, std::chrono::nanoseconds period) {
  if (!session->cursor_overlay) co_return;
  auto source = session->shared->platform->cursor();
  if (!source) co_return;
  Schedule schedule(co_await asio::this_coro::executor, period);
  std::optional<msg::host_datagram::Cursor> last;
  bool last_was_change = false;
  uint32_t seq = 0;
  for (;;) {
    co_await schedule.wait();
    const auto pos = source->position().value_or(quon_remote::platform::CursorPos{});
    // The echo is part of the comparison, so a newly applied pointer datagram is reported even
    // when the cursor stayed where it was.
    const uint32_t echo = session->last_pointer_seq.load();
    const bool same =
        last && last->display == pos.display && last->x == pos.x && last->y == pos.y && last->echo == echo;
    if (same) {
      // Datagrams can be lost, so each state is sent once more on the tick after a change, and
      // then there is silence. Positions A, A, A, B give a send, a repeat, nothing, and a send.
      if (!last_was_change) continue;
      last_was_change = false;
    } else {
      last_was_change = true;
    }
    {
      std::lock_guard lock(session->pacer_mu);
      // Display 0 stands for no display here.
      session->pacer.host_cursor_on(pos.display ? std::optional<uint32_t>(pos.display) : std::nullopt);
    }
    // A repeat gets a new number too, so it does not look like a duplicate of the first.
    ++seq;
    last = msg::host_datagram::Cursor{seq, pos.display, pos.x, pos.y, echo};
    const msg::HostDatagram d = *last;
    (void)session->connection.send_datagram(datagram_bytes(d));
  }
}

quic::Task<void> ticker(std::shared_ptr<Session> session, std::chrono::nanoseconds period) {
  auto& platform = *session->shared->platform;
  auto clipboard = platform.clipboard();
  auto cursor = session->cursor_overlay ? platform.cursor() : nullptr;
  std::set<uint32_t> shapes;
  uint32_t last_shape = 0;
  Schedule schedule(co_await asio::this_coro::executor, period);
  for (uint64_t tick = 1;; ++tick) {
    co_await schedule.wait();
    if (cursor) {
      if (auto pic = cursor->poll(); pic && pic->shape != last_shape) {
        last_shape = pic->shape;
        // A picture is sent in full once per session and by its id afterwards: shapes 5, 7, 5 go
        // out as full, full, reference.
        if (shapes.contains(pic->shape)) {
          session->control.send(hm::CursorShapeRef{pic->shape});
        } else {
          shapes.insert(pic->shape);
          session->control.send(hm::CursorShape{pic->shape, pic->pixel_width, pic->pixel_height, pic->hot_x, pic->hot_y,
                                                std::move(pic->png), pic->view_width, pic->view_height});
        }
      }
    }
    // With `tick` starting at 1, the clipboard is first polled on the sixth tick and then on every
    // sixth.
    if (tick % 6 == 0 && clipboard) {
      if (auto text = clipboard->poll(); text && text->size() <= kMaxClipboard) {
        session->control.send(hm::Clipboard{std::move(*text)});
      }
    }
  }
}

quic::Task<void> input_task(std::shared_ptr<Session> session) {
  auto stream = co_await session->connection.accept_uni();
  if (!stream) co_return;
  std::shared_ptr<quon_remote::platform::InputSink> sink = session->shared->platform->input();
  {
    std::lock_guard lock(session->input_mu);
    // Published so that teardown can release the input on the very sink used here.
    session->input_sink = sink;
  }
  struct Apply {
    quon_remote::platform::InputSink& sink;
    void operator()(const im::Move& m) const { sink.mouse_move(m.display, m.x, m.y); }
    void operator()(const im::Button& m) const {
      sink.button(m.display, static_cast<uint8_t>(m.button), m.down, m.x, m.y);
    }
    void operator()(const im::Scroll& m) const { sink.scroll(m.display, m.precise, m.x, m.y, m.dx, m.dy); }
    void operator()(const im::Key& m) const { sink.key(m.key, m.down); }
    void operator()(const im::Text& m) const { sink.text(m.text); }
    void operator()(const im::ReleaseAll&) const { sink.release_all(); }
  };
  for (;;) {
    auto frame = co_await framed::read_frame(*stream);
    if (!frame || !*frame) break;
    auto m = quon_remote::wire::decode_as<msg::InputMsg>(**frame);
    // A frame that does not decode is skipped; the framing already marks where the next one
    // starts.
    if (m) std::visit(Apply{*sink}, *m);
  }
  // The session may go on after the input stream ends, so nothing is left pressed until then.
  sink->release_all();
}

quic::Task<void> datagram_task(std::shared_ptr<Session> session) {
  auto sink = session->shared->platform->input();
  std::optional<uint32_t> last;
  for (;;) {
    auto d = co_await session->connection.read_datagram();
    if (!d) co_return;
    auto p = quon_remote::wire::decode_as<msg::PointerDatagram>(*d);
    if (!p) continue;
    // Drops duplicates and late arrivals, and the signed difference survives the counter's wrap:
    // after 4294967295, a seq of 1 differs by 2 and is taken, while 9 after 10 differs by -1 and
    // is dropped.
    if (last && static_cast<int32_t>(p->seq - *last) <= 0) continue;
    last = p->seq;
    sink->mouse_move(p->display, p->x, p->y);
    // Stored after the move, so that cursor_task echoes only a position already handed to the
    // sink.
    session->last_pointer_seq.store(p->seq);
  }
}

}  // namespace quon_remote_net::host
