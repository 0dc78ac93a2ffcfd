/*
 * Runs the polling loop that turns display lookups into changes of the glasses link. Each cycle
 * reads the space, asks the main thread for the glasses' display unless a mode switch is in
 * flight, and passes the answer to step(), which alone changes the remembered state. A connection
 * then updates profile, tracker, control link and session in that order, before the UI is told and
 * the space is opened or the screen mode reset. The slots of the link are shared with other
 * threads, so each is touched under its own mutex.
 */
#include "space/watch.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "quon_io/command.hpp"
#include "quon_io/usb.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "space/watch_space.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::watch {
namespace {

namespace profiles = vorta::profiles;

// Its read() reports no space, so a watch over it is never busy and never posts a stop.
class NoSpace final : public Space {
 public:
  SpaceView read() override { return {}; }
  void launch(const AppHandle&) override {}
  void post_stop(const AppHandle&) override {}
  void begin_switch() override {}
  void end_switch() override {}
  bool set_screen_mode(link::GlassesLink&, bool, bool) override { return false; }
};

std::string_view imu_source_name(uint8_t source) {
  switch (source) {
    case profiles::kImuFromNetwork:
      return "NcmTcp";
    case profiles::kImuFromUsb:
      return "UsbHid";
    default:
      return "None";
  }
}

void emit_glasses_state(const AppHandle& app, const payloads::GlassesStatus& status) {
  (void)app.emit("quon://glasses", payloads::serialize_glasses_status(status));
}

// The answer of one lookup, shared by the waiter and the closure on the main thread.
struct Reply {
  // Guards closed and answer, which the main thread writes and the waiter reads.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // the closure sent its answer or was dropped unrun
  LookupAnswer answer;
};

// The closure's end of the reply: dropping it unsent closes the reply without an answer.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  // A moved-from sender holds a null pointer, so moving the closure about does not close the
  // reply; only the last holder does.
  ~ReplySender() {
    if (reply_) close(LookupAnswer{});
  }

  void send(LookupAnswer answer) {
    close(std::move(answer));
    // Without this reset the destructor would close the reply a second time and replace the answer
    // with NoAnswer.
    reply_.reset();
  }

 private:
  void close(LookupAnswer answer) {
    {
      std::lock_guard lock(reply_->mu);
      reply_->answer = std::move(answer);
      reply_->closed = true;
    }
    reply_->cv.notify_all();
  }
  std::shared_ptr<Reply> reply_;
};

// The empty owner makes this a pointer that never deletes the clock, which is not the caller's to
// free.
std::shared_ptr<base::Clock> machine_clock() { return {std::shared_ptr<void>(), &base::system_clock()}; }

}  // namespace

// A busy cycle or a missing answer leaves the miss count as it is, neither adding nor clearing:
// NoDisplay, NoAnswer, NoDisplay, NoDisplay still ends in Gone. Any display answer sets the count
// back to zero.
Change step(State& state, bool busy, const LookupAnswer& answer) {
  if (busy || answer.kind == LookupAnswer::Kind::NoAnswer) return Change::None;
  if (answer.kind == LookupAnswer::Kind::NoDisplay) {
    if (!state.last_display) {
      state.misses = 0;
      return Change::None;
    }
    state.misses += 1;
    if (state.misses < kMissesToGo) return Change::None;
    state.misses = 0;
    // Forgetting the name lets the same glasses count as Connected when they return.
    state.last_display.reset();
    return Change::Gone;
  }
  state.misses = 0;
  if (state.last_display == answer.name) return Change::None;
  state.last_display = answer.name;
  return Change::Connected;
}

std::shared_ptr<Space> no_space() { return std::make_shared<NoSpace>(); }

profiles::Profile system_profile(std::string_view display_name) {
  if (const auto found = quon_io::usb::find(); found && found->model != profiles::kUnknown) {
    return profiles::profile_for(found->model);
  }
  const profiles::Model model = profiles::identify_by_display_name(display_name);
  if (model != profiles::kUnknown) return profiles::profile_for(model);
  return link::default_profile();
}

std::optional<std::pair<std::string, uint32_t>> system_lookup() { return lookup_in(quon_render::os::displays_port()); }

std::optional<std::pair<std::string, uint32_t>> lookup_in(const quon_render::port::Displays& displays) {
  const auto glasses = quon_render::os::glasses_display(displays);
  if (!glasses) return std::nullopt;
  const auto pixels = displays.pixels(glasses->first);
  // A width of 0 stands for an unreadable mode; glasses_connected then never takes the display for
  // wide.
  return std::pair{glasses->second, pixels ? pixels->width : 0u};
}

LookupAnswer lookup_glasses_display(const AppHandle& app, base::Clock& clock, MainLookup on_main,
                                    std::chrono::nanoseconds limit) {
  const uint64_t deadline = clock.now_ns() + static_cast<uint64_t>(limit.count());
  auto reply = std::make_shared<Reply>();
  app.post_main([sender = ReplySender(reply), on_main = std::move(on_main)]() mutable {
    // Runs without the reply's lock, so a slow lookup cannot hold the waiter past its deadline.
    const auto found = on_main();
    LookupAnswer answer;
    if (found) {
      answer = {LookupAnswer::Kind::Display, found->first, found->second};
    } else {
      answer.kind = LookupAnswer::Kind::NoDisplay;
    }
    sender.send(std::move(answer));
  });
  std::unique_lock lock(reply->mu);
  while (!reply->closed && clock.now_ns() < deadline) clock.wait_until(reply->cv, lock, deadline);
  // The closure owns a share of the reply, so an answer that comes after this return lands in live
  // memory and is ignored.
  if (!reply->closed) return {};
  return reply->answer;
}

Deps system_deps(const AppHandle& app) {
  auto lookup = [app] { return lookup_glasses_display(app, base::system_clock(), system_lookup); };
  return {machine_clock(), space::watch_space(app), system_profile, std::move(lookup), quon_io::head::system_io()};
}

Watch::Watch(AppHandle app, Deps deps) : app_(std::move(app)), deps_(std::move(deps)) {}

void Watch::cycle() {
  const SpaceView view = deps_.space->read();
  const bool busy = view.exists && view.switches != 0;
  LookupAnswer answer;
  // When busy, the answer keeps its default, NoAnswer.
  if (!busy) answer = deps_.lookup();
  switch (step(state_, busy, answer)) {
    case Change::Connected:
      glasses_connected(answer.name, answer.width);
      break;
    case Change::Gone:
      glasses_gone();
      break;
    case Change::None:
      break;
  }
  deps_.clock->sleep(kCycle);
}

void Watch::glasses_connected(const std::string& name, uint32_t width) {
  link::GlassesLink& link = app_.state<link::GlassesLink>();
  const profiles::Profile profile = deps_.profile(name);

  // The running head tracker is kept for the same model.
  bool start_tracker = true;
  {
    std::lock_guard plock(link.profile_slot.mu);
    // Compared before the slot is overwritten below; afterwards the old model would be lost and
    // every tracker would look like a match.
    if (link.profile_slot.value.product_name == profile.product_name) {
      bool running = false;
      {
        std::lock_guard hlock(link.head_slot.mu);
        running = static_cast<bool>(link.head_slot.value);
      }
      start_tracker = !running;
    }
    link.profile_slot.value = profile;
  }

  if (start_tracker) {
    // Spawned before head_slot is locked, so readers keep getting the old tracker until the swap.
    quon_io::head::HeadOwner fresh;
    {
      std::lock_guard dlock(link.glasses_dir.mu);
      fresh = quon_io::head::Head::spawn(profile, link.glasses_dir.value, deps_.head_io);
    }
    {
      std::lock_guard hlock(link.head_slot.mu);
      quon_io::head::HeadOwner old = std::move(link.head_slot.value);
      link.head_slot.value = std::move(fresh);
      // The replaced tracker saves its memory, then its threads are told to end.
      if (old) old.end();
    }
    // Values read from the previous glasses do not carry over to the new tracker's.
    link.controls_slot->set({});
  }

  // Stays true for glasses without a network sensor, which are not probed.
  bool reachable = true;
  if (profile.imu_source == profiles::kImuFromNetwork) {
    reachable = quon_io::command::probe(profile.host, profile.control_port);
    std::lock_guard llock(link.control_link.mu);
    if (!link.control_link.value) {
      link.control_link.value = quon_io::command::ControlLink::spawn(profile.host, profile.control_port);
    }
  }

  base::println("[quon] gafas: {} → {} ({})", name, profile.product_name, imu_source_name(profile.imu_source));

  {
    std::lock_guard slock(link.session_slot->mu);
    link.session_slot->value.display_name = name;
    link.session_slot->value.connected = reachable;
  }

  const uint16_t native = link.profile().display_width;
  const bool width_known = native != 0;
  // More than 5% over the native width counts as wide: with 1920 the limit is 2016, so 3840 is
  // wide and 1920 is not. An unknown native width of 0 would otherwise make every display wide.
  const bool wide = width_known && static_cast<float>(native) * 1.05f < static_cast<float>(width);

  if (reachable) link.probe_controls();

  const settings::Settings s = settings::current(app_);
  if (const auto head = link.head()) head->set_follow(s.follow);

  emit_glasses_state(app_, {true, name, link::screen_capable(link.profile())});

  // Opening the space takes precedence; the return to the normal screen happens only when it is
  // not opened here.
  if (s.auto_open) {
    deps_.space->launch(app_);
  } else if (reachable && wide) {
    on_change(app_, deps_.space);
  }
}

void Watch::glasses_gone() {
  link::GlassesLink& link = app_.state<link::GlassesLink>();
  {
    // Only the flag is cleared: the name, the tracker and the control link stay, so the same model
    // can resume with its running tracker.
    std::lock_guard slock(link.session_slot->mu);
    link.session_slot->value.connected = false;
  }
  emit_glasses_state(app_, {false, "", false});
  const SpaceView view = deps_.space->read();
  if (view.exists && view.engine) deps_.space->post_stop(app_);
}

void on_change(const AppHandle& app, const std::shared_ptr<Space>& space) {
  // Counted on the calling thread, before the new one exists, so the very next cycle already sees
  // the switch and makes no lookup.
  space->begin_switch();
  try {
    std::thread([app, space] {
      (void)space->set_screen_mode(app.state<link::GlassesLink>(), false, false);
      space->end_switch();
    }).detach();
  } catch (const std::system_error&) {
    base::fatal("failed to spawn thread");
  }
}

void spawn(AppHandle app) {
  Watch watch(app, system_deps(app));
  for (;;) watch.cycle();
}

void start(const AppHandle& app) {
  if (!base::try_spawn_named("quon-gafas", [app] { spawn(app); })) base::fatal("hilo de las gafas");
}

}  // namespace quon_app_lib::watch
