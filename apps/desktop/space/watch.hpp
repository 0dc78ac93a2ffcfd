#pragma once
// The glasses watch: the thread "quon-gafas" that notices glasses being plugged in, swapped or pulled out. Once
// a second it asks the main thread for the glasses' display (waiting at most 2 s), decides from the answer
// whether glasses came, changed or went, and brings the glasses link, the head tracker, the control link, the
// display-control probe, the UI (event "quon://glasses") and the glasses space up to date. It gives glasses up
// after three lookups in a row without a glasses display, and makes no lookup while the space switches the
// glasses' display mode.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "glasses/link.hpp"
#include "quon_io/head.hpp"
#include "quon_render/port.hpp"
#include "shell/app.hpp"
#include "vorta/profiles.hpp"

namespace quon_app_lib::watch {

inline constexpr std::chrono::seconds kCycle{1};
inline constexpr std::chrono::seconds kLookupLimit{2};
inline constexpr uint32_t kMissesToGo = 3;

// What one lookup answered: no answer in time, no glasses display, or the display's name and pixel width.
struct LookupAnswer {
  enum class Kind : uint8_t { NoAnswer, NoDisplay, Display };
  Kind kind = Kind::NoAnswer;
  std::string name;
  uint32_t width = 0;
  friend bool operator==(const LookupAnswer&, const LookupAnswer&) = default;
};

// What the watch keeps from one cycle to the next.
struct State {
  std::optional<std::string> last_display;  // the display of the glasses taken as plugged in
  uint32_t misses = 0;                      // cycles in a row without a glasses display while plugged in
  friend bool operator==(const State&, const State&) = default;
};

enum class Change : uint8_t { None, Connected, Gone };

// One cycle's decision over the state, whether the space was busy (then no lookup was made) and the lookup's
// answer: busy cycles and unanswered lookups change nothing; a different display name connects; the third miss
// in a row gives the glasses up.
Change step(State& state, bool busy, const LookupAnswer& answer);

// The space state as the watch reads it.
struct SpaceView {
  bool exists = false;    // a space state has been built
  uint32_t switches = 0;  // screen-mode switches in flight
  bool engine = false;    // the space is open
};

// What the watch needs of the glasses space and of the screen-mode switch. The application's own reads the space
// state (space::watch_space).
class Space {
 public:
  virtual ~Space() = default;
  // Read under the space lock.
  virtual SpaceView read() = 0;
  // Opens the space (posted to the main queue; returns at once).
  virtual void launch(const AppHandle& app) = 0;
  // Queues the closing of the space on the main queue.
  virtual void post_stop(const AppHandle& app) = 0;
  // One more (begin) or one fewer (end) screen-mode switch in flight; begin builds the space state when there is
  // none.
  virtual void begin_switch() = 0;
  virtual void end_switch() = 0;
  // The glasses' screen mode: kind 1 (`wide`) or the normal screen; blocks while it waits for the glasses.
  virtual bool set_screen_mode(link::GlassesLink& link, bool wide, bool extras) = 0;
};

// The application's Space until the space controller lands: no space, nothing opened or closed, no switch.
std::shared_ptr<Space> no_space();

// The profile of the glasses whose display has this name.
using ProfileSource = std::function<vorta::profiles::Profile(std::string_view display_name)>;

// The machine's: the model `quon_io::usb::find` finds, else the one the display name identifies, else the
// built-in default profile.
vorta::profiles::Profile system_profile(std::string_view display_name);

// What the main thread answers for the lookup: the glasses' display with its pixel width, or none.
using MainLookup = std::function<std::optional<std::pair<std::string, uint32_t>>()>;

// The glasses display among `displays`, its width from its current mode.
std::optional<std::pair<std::string, uint32_t>> lookup_in(const quon_render::port::Displays& displays);
// The machine's: lookup_in the desktop's displays.
std::optional<std::pair<std::string, uint32_t>> system_lookup();

// Hands `on_main` to the shell's main thread and waits for its answer until `limit` from now on `clock`. No
// answer when the time passes or the closure is dropped unrun.
LookupAnswer lookup_glasses_display(const AppHandle& app, base::Clock& clock, MainLookup on_main,
                                    std::chrono::nanoseconds limit = kLookupLimit);

// Everything a watch reaches outside its own state.
struct Deps {
  std::shared_ptr<base::Clock> clock;  // the cycle's pause
  std::shared_ptr<Space> space;
  ProfileSource profile;
  std::function<LookupAnswer()> lookup;
  quon_io::head::Io head_io;  // for the head trackers it starts
};

// The machine's: steady clock, the space state's view (space::watch_space), system_profile,
// lookup_glasses_display of system_lookup on the steady clock, the system's head I/O.
Deps system_deps(const AppHandle& app);

class Watch {
 public:
  Watch(AppHandle app, Deps deps);

  // One cycle: the busy check, the lookup, the decision and its effects, then the 1 s pause.
  void cycle();

  // The effects of a change; run by cycle().
  void glasses_connected(const std::string& name, uint32_t width);
  void glasses_gone();

  const State& state() const { return state_; }

 private:
  AppHandle app_;
  Deps deps_;
  State state_;
};

// Returns the glasses to their normal screen on a detached, unnamed thread; the switch counts in the space's
// switches while it runs, so the display that vanishes during it is not taken for unplugged glasses.
void on_change(const AppHandle& app, const std::shared_ptr<Space>& space);

// The body of the thread "quon-gafas": a Watch over the machine, cycling for ever.
[[noreturn]] void spawn(AppHandle app);

// Starts the detached thread "quon-gafas" running spawn; a thread that cannot be started ends the process
// ("hilo de las gafas").
void start(const AppHandle& app);

}  // namespace quon_app_lib::watch
