/*
 * Runs the phone-link host and turns its events into application state. start fills the host slot
 * and gives the host a callback that ends in on_host_event; stop empties the slot and undoes what
 * streaming switched on. Status changes go through change_status, which edits under the lock and
 * publishes after it, while work for the monitor manager is posted to the main thread. The first
 * phone to connect begins streaming mode and the last to leave ends it, judged by the connected
 * list in the status.
 */
#include "phone/remote.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "crash/crash.hpp"
#include "phone/pcvr.hpp"
#include "phone/remote_platform.hpp"
#include "quon_os/camera.hpp"
#include "quon_os/data_dir.hpp"
#include "quon_os/display.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/system.hpp"
#include "quon_remote_net/framed.hpp"
#include "space/space.hpp"
#include "store/events.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::remote {
namespace {

namespace host = quon_remote_net::host;
namespace event = quon_render::monitors::event;

constexpr std::string_view kTarget = "quon_app_lib::remote";
// The host's run-time thread, as Linux keeps its name.
constexpr std::string_view kHostThread = "quon-host";

// Takes the status lock for a fresh copy, so the caller must have released it: std::mutex is not
// recursive. The copy can already hold a change another thread made in between.
void publish(const AppHandle& app, Remote& remote) { (void)emit_remote_state(app, remote_state_snapshot(remote)); }

// Changes the status under its lock, then publishes the copy taken there.
template <class F>
void change_status(const AppHandle& app, F change) {
  Remote& remote = app.state<Remote>();
  {
    std::lock_guard lock(remote.status_mu);
    // Runs with the status lock held, so `change` must not take that lock itself, for instance
    // through remote_state_snapshot. Callers that need a decision from the old or new status write
    // it out through a captured reference.
    change(remote.status);
  }
  publish(app, remote);
}

void set_pcvr(const AppHandle& app, uint8_t value) {
  pcvr::State& state = app.state<pcvr::State>();
  std::lock_guard lock(state.mu);
  state.reported = value;
}

void post_phone_link(const AppHandle& app, std::optional<uint64_t> budget) {
  // The closure outlives this call, so it holds its own copies of the handle and the budget. An
  // empty budget becomes PhoneStopped in phone_link_on_main.
  app.post_main([app, budget]() { phone_link_on_main(budget, app); });
}

// Streaming mode ends: the monitor manager forgets the phone, the machine may sleep, Universal Control is given
// back when this program holds it.
void end_streaming(const AppHandle& app) {
  post_phone_link(app, std::nullopt);
  services_of(app).keep_awake(false);
  pause_universal_control(app, false);
}

bool on_host_thread() {
  // Linux limits a thread name to 15 characters and the terminator; the nine of "quon-host" fit
  // uncut. A name that cannot be read counts as another thread.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return false;
  return std::string_view(name) == kHostThread;
}

// The application's motion-capture needs: its managed state, the machine's cameras, "mocap.json" beside the
// settings, "quon://mocap" for the UI, the machine's clocks.
std::shared_ptr<const mocap::Env> system_mocap_env(const AppHandle& app) {
  auto env = std::make_shared<mocap::Env>();
  // Each session gets a new Env, but they all share this one managed state, which is how a new
  // session finds the one it replaces.
  env->state = app.shared_state<mocap::State>();
  env->cameras = quon_os::camera::backend();
  env->saved_cameras = settings::data_file(app, "mocap.json");
  env->emit_status = [app](const mocap::Status& s) { (void)emit_mocap_state(app, s); };
  env->clock = &base::system_clock();
  env->mono_us = [] { return std::optional<uint64_t>(quon_remote_net::framed::mono_us(base::system_clock())); };
  return env;
}

}  // namespace

Services system_services() {
  Services s;
  s.config = host_config;
  s.platform = []() -> std::shared_ptr<quon_remote::platform::Platform> {
    return quon_os::platform(base::system_clock());
  };
  s.keep_awake = [](bool on) { quon_os::system::keep_awake(on); };
  s.own_displays = [] {
    const auto all = quon_os::display::list();
    // Virtual displays of this program are left out: three listed displays, one of them ours, give
    // 2.
    return static_cast<uint64_t>(std::count_if(all.begin(), all.end(), [](const auto& d) { return !d.is_ours; }));
  };
  s.report = [](std::string_view text) { crash::capture_message(text); };
  s.mocap_env = system_mocap_env;
  return s;
}

Services& services_of(const AppHandle& app) {
  if (Services* s = app.try_state<Services>()) return *s;
  (void)app.manage<Services>(std::make_shared<Services>(system_services()));  // the first registration holds
  // Looks the services up again instead of returning the object just built: when two threads both
  // found nothing, both still get the same one.
  return app.state<Services>();
}

host::HostConfig host_config() {
  host::HostConfig c;
  c.dir = quon_os::data_dir();
  c.name = std::nullopt;
  c.pairing_code = std::nullopt;
  c.start_bps = 12'000'000;
  c.min_bps = 1'000'000;
  c.max_bps = 40'000'000;
  c.fps = 60;
  c.port = 47820;
  c.announce = true;
  return c;
}

void start(const AppHandle& app) {
  Remote& remote = app.state<Remote>();
  Services& services = services_of(app);
  // A unique_lock, because it has to be released before change_status takes the status lock; the
  // two are not held together.
  std::unique_lock host_lock(remote.host_mu);
  if (remote.host) return;
  auto platform = std::make_shared<AppPlatform>(app, services.platform(), base::system_clock());
  host::EventCallback events = [app](host::HostEvent e) { on_host_event(app, std::move(e)); };
  // Under the host lock: a second start waits here and then finds the handle.
  auto started = host::start(services.config(), std::move(platform), std::move(events));
  if (!started) {
    // The slot is still empty here, so a later start can try again.
    host_lock.unlock();
    change_status(app, [&](payloads::PairingStatus& s) {
      s.on = false;
      s.error = started.error().message;
    });
    return;
  }
  remote.host.emplace(std::move(*started));
  host_lock.unlock();
  change_status(app, [](payloads::PairingStatus& s) {
    s.on = true;
    s.error.reset();
  });
}

void stop(const AppHandle& app) {
  Remote& remote = app.state<Remote>();
  std::optional<host::HostHandle> running;
  {
    std::lock_guard lock(remote.host_mu);
    // Taking the handle out under the lock lets the wait for the host happen with the lock free,
    // and a second stop finds an empty slot.
    running.swap(remote.host);
  }
  if (running) {
    if (on_host_thread()) {
      // Joining the host from its own thread would wait for itself: another thread stops it.
      base::logger::warn(kTarget, "escritorio remoto: se apaga desde el hilo del host; se detiene sin esperarlo");
      // The handle moves into the new thread, which keeps it alive until its stop returns.
      base::spawn_named("quon-host-stop", [h = std::move(*running)]() mutable { h.stop(); });
    } else {
      running->stop();
    }
  }
  // Must be read before the reset below, which empties the list. If Disconnected events have
  // already emptied it, end_streaming was called for the last of them.
  if (!remote_state_snapshot(remote).connected.empty()) {
    post_phone_link(app, std::nullopt);
    services_of(app).keep_awake(false);
  }
  pause_universal_control(app, false);
  change_status(app, [](payloads::PairingStatus& s) { s = {}; });
}

void pause_universal_control(const AppHandle& app, bool streaming) {
  const settings::Settings s = settings::current(app);
  // The flag comes from the settings and means that this program did the pausing. While streaming
  // with the setting on and the flag already set, neither branch runs; turning the setting off
  // during streaming leads to the second one.
  const bool held = s.restore.universal_control;
  if (streaming && s.pause_universal_control && !held) {
    // Already off before we came: leaving without setting the flag means it is not switched on
    // later against the user's own choice.
    if (!quon_os::system::universal_control_allowed()) return;
    quon_os::system::universal_control_allow(false);
    settings::update(app, [](settings::Settings& x) { x.restore.universal_control = true; });
    base::logger::info(kTarget, "Universal Control en pausa mientras se transmite");
  } else if (held && (!streaming || !s.pause_universal_control)) {
    quon_os::system::universal_control_allow(true);
    settings::update(app, [](settings::Settings& x) { x.restore.universal_control = false; });
    base::logger::info(kTarget, "Universal Control devuelto");
  }
}

void on_host_event(const AppHandle& app, host::HostEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host::Listening>) {
          change_status(app, [](payloads::PairingStatus& s) { s.error.reset(); });
        } else if constexpr (std::is_same_v<E, host::PairRequest>) {
          change_status(app, [&](payloads::PairingStatus& s) {
            s.asking = e.name;
            s.code = e.code;
          });
          show_main_window(app);
        } else if constexpr (std::is_same_v<E, host::PairingOver> || std::is_same_v<E, host::Paired>) {
          change_status(app, [](payloads::PairingStatus& s) {
            s.asking.reset();
            s.code.reset();
          });
        } else if constexpr (std::is_same_v<E, host::Connected>) {
          (void)app.emit("quon://pcvr", payloads::serialize_pcvr_status(payloads::pcvr::Unsupported{}));
          bool first = false;
          change_status(app, [&](payloads::PairingStatus& s) {
            // Read before the push, since afterwards the list is never empty. Both happen under
            // one lock, so two phones connecting at once cannot both be first.
            first = s.connected.empty();
            s.connected.push_back(e.name);
            s.error.reset();
          });
          if (first) {
            post_phone_link(app, uint64_t{e.max});
            services_of(app).keep_awake(true);
            pause_universal_control(app, true);
          }
        } else if constexpr (std::is_same_v<E, host::PcVr>) {
          set_pcvr(app, 1);
          base::logger::info(kTarget, "pc vr: {} ({}) va a jugar con ALVR {}", host::escape_text(e.name),
                             e.addr.to_string(), host::escape_text(e.alvr));
        } else if constexpr (std::is_same_v<E, host::MocapStarted>) {
          (void)mocap::phone_wants(services_of(app).mocap_env(app), e.name, e.channel);
        } else if constexpr (std::is_same_v<E, host::Disconnected>) {
          bool last = false;
          change_status(app, [&](payloads::PairingStatus& s) {
            // Erases a single entry, because names can repeat: with two phones of the same name
            // connected, one leaving keeps the other's entry and streaming goes on.
            auto it = std::find(s.connected.begin(), s.connected.end(), e.name);
            if (it != s.connected.end()) s.connected.erase(it);
            last = s.connected.empty();
          });
          if (last) {
            set_pcvr(app, 2);
            end_streaming(app);
          }
        } else if constexpr (std::is_same_v<E, host::DisplayStreaming>) {
          // The display's pipeline runs: nothing for the application.
        } else if constexpr (std::is_same_v<E, host::Announced>) {
          change_status(app, [&](payloads::PairingStatus& s) { s.announce = e.state; });
        } else if constexpr (std::is_same_v<E, host::Error>) {
          // Built once, so the log and the crash report carry the same escaped text.
          const std::string line = "escritorio remoto: " + host::escape_text(e.text);
          base::logger::warn(kTarget, "{}", line);
          services_of(app).report(line);
        }
      },
      event);
}

void phone_link_on_main(std::optional<uint64_t> budget, const AppHandle& app) {
  space::MonitorEvent event = event::PhoneStopped{};
  // The displays are counted when this runs on the main thread, not when the phone connected.
  if (budget) event = event::PhoneStarted{services_of(app).own_displays(), *budget};
  (void)space::run_monitor_event(app, std::move(event));
}

std::vector<PairedPhone> paired() { return paired(quon_os::data_dir()); }

std::vector<PairedPhone> paired(const std::filesystem::path& dir) {
  std::vector<PairedPhone> phones;
  for (auto& peer : quon_remote_net::host::paired_phones(dir)) {
    phones.push_back({std::move(peer.fp), std::move(peer.name), peer.last_seen});
  }
  // Descending by time, with ties left in place: times 5, 9, 5 become 9, then the first 5, then
  // the second.
  std::ranges::stable_sort(phones, std::ranges::greater{}, &PairedPhone::last_seen);
  return phones;
}

std::string serialize_paired(std::span<const PairedPhone> phones) {
  payloads::JsonWriter w(false);
  w.begin_array();
  for (const PairedPhone& p : phones) {
    w.begin_object();
    w.key("id").text(p.id);
    w.key("name").text(p.name);
    w.key("lastSeen").number(p.last_seen);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace quon_app_lib::remote

namespace quon_app_lib {

payloads::PairingStatus remote_state_snapshot(const remote::Remote& remote) {
  // The returned copy is complete before the guard releases the lock, so callers can read it
  // without locking.
  std::lock_guard lock(remote.status_mu);
  return remote.status;
}

}  // namespace quon_app_lib
