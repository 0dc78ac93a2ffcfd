/*
 * Keeps the glasses' display at its wanted rate through cycles driven by one mutex-guarded record.
 * note_refresh fills the record; refresh_check compares it with the present rates and spawns
 * keep_refresh, which takes the switch lock and runs low_power. That posts the mode change to the
 * main thread, waits for the measured rate and stores it, clearing busy so that another cycle can
 * start.
 */
#include "space/refresh.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>

#include "base/log.hpp"
#include "quon_os/session.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"

namespace quon_app_lib::space {
namespace {

// The cap never raises a rate: 120 becomes 60, while 50 stays 50.
double wanted_rate(double native, bool low) { return low ? std::min(native, kLowPowerCapHz) : native; }

// One answer handed from the main thread to the waiting cycle.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<double> hz;
};

}  // namespace

GlassesRefresh& glasses_refresh(const AppHandle& app) {
  if (GlassesRefresh* r = app.try_state<GlassesRefresh>()) return *r;
  (void)app.manage_new<GlassesRefresh>();
  return app.state<GlassesRefresh>();
}

void note_refresh(const AppHandle& app, uint32_t display) {
  const double hz = glasses_ports(app).refresh(display);
  GlassesRefresh& r = glasses_refresh(app);
  std::lock_guard lock(r.mu);
  // A record for the same display is kept, because the rate read now may already be the capped
  // one: 60 would replace a native 120.
  if (hz > 0 && (!r.record || r.record->display != display)) r.record = RefreshRecord{std::nullopt, false, hz, display};
}

void refresh_check(const AppHandle& app) {
  {
    // Only a probe: the lock is released at once, and the spawned thread takes it for itself.
    std::unique_lock probe(switch_lock(app), std::try_to_lock);
    if (!probe.owns_lock()) return;
  }
  GlassesPorts& ports = glasses_ports(app);
  bool start = false;
  {
    GlassesRefresh& r = glasses_refresh(app);
    std::lock_guard lock(r.mu);
    if (!r.record) return;
    RefreshRecord& rec = *r.record;
    const double wanted = wanted_rate(rec.native_hz, ports.low_power());
    const double current = ports.refresh(rec.display);
    if (current > 0 && !rec.busy) {
      // With native 120 and last (120, 120), low power makes wanted 60 and starts a cycle. If the
      // display stays at 120, last becomes (60, 120) and nothing differs any more, so a refused
      // rate is not retried at each check.
      start = !rec.last || std::fabs(rec.last->first - wanted) >= kRefreshThresholdHz ||
              std::fabs(rec.last->second - current) >= kRefreshThresholdHz;
      // Set under the same lock as the test, so the next check cannot start a second cycle before
      // the thread runs.
      rec.busy = start;
    }
  }
  if (start) ports.spawn([app] { keep_refresh(app); });
}

void keep_refresh(const AppHandle& app) {
  std::lock_guard hold(switch_lock(app));
  low_power(app);
}

void low_power(const AppHandle& app) {
  GlassesPorts& ports = glasses_ports(app);
  GlassesRefresh& r = glasses_refresh(app);
  double native = 0;
  uint32_t display = 0;
  {
    std::lock_guard lock(r.mu);
    if (!r.record) return;
    native = r.record->native_hz;
    display = r.record->display;
  }
  const bool low = ports.low_power();
  const double wanted = wanted_rate(native, low);

  // Shared with the posted task, which may run after the wait has timed out and must still find
  // the answer alive.
  auto answer = std::make_shared<Answer>();
  base::Clock& clock = *ports.clock;
  const uint64_t deadline = clock.now_ns() + kRefreshAnswerNs;
  app.post_main([app, answer, wanted, display] {
    GlassesPorts& p = glasses_ports(app);
    bool ours = false;
    {
      GlassesRefresh& rr = glasses_refresh(app);
      std::lock_guard lock(rr.mu);
      // The record may have been emptied or replaced before this task ran; then the mode is left
      // alone and the rate only read.
      ours = rr.record && rr.record->display == display;
    }
    if (ours) (void)p.use_native(display, wanted);
    const double measured = p.refresh(display);
    {
      std::lock_guard lock(answer->mu);
      answer->hz = measured;
    }
    answer->cv.notify_all();
  });
  double measured = 0;
  {
    std::unique_lock lock(answer->mu);
    while (!answer->hz && clock.now_ns() < deadline) clock.wait_until(answer->cv, lock, deadline);
    // A timeout records 0, which differs from a real rate and so makes a later check try again.
    measured = answer->hz.value_or(0);
  }
  {
    std::lock_guard lock(r.mu);
    if (r.record) {
      r.record->last = std::pair{wanted, measured};
      r.record->busy = false;
    }
  }
  base::println("[quon] gafas a {:.0f} Hz (en {}: {:.0f} Hz{})", measured,
                quon_os::session::is_mutter() ? "GNOME" : "el servidor X", native,
                low ? " · Modo de bajo consumo" : "");
}

}  // namespace quon_app_lib::space
