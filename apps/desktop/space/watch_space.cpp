/*
 * Lets the glasses watch see and steer the real space through its narrow interface. Reads and the
 * switch count go through the space's lock, while opening, closing and the mode change are passed
 * straight on.
 */
#include "space/watch_space.hpp"

#include <mutex>

#include "space/imp.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {
namespace {

class StateSpace final : public watch::Space {
 public:
  explicit StateSpace(AppHandle app) : app_(std::move(app)) {}

  watch::SpaceView read() override {
    space::Space& space = space_of(app_);
    std::lock_guard lock(space.mu);
    if (!space.state) return {};
    return {true, space.state->switches, space.state->engine != nullptr};
  }
  void launch(const AppHandle& app) override { space::launch(app); }
  void post_stop(const AppHandle& app) override { space::post_stop(app); }
  void begin_switch() override {
    SpaceGuard state = lock_space(app_);
    ++state->switches;
  }
  void end_switch() override {
    space::Space& space = space_of(app_);
    std::lock_guard lock(space.mu);
    // Ending a switch never builds a space, and the check for zero keeps the unsigned count from
    // wrapping, which would leave the watch busy and without lookups.
    if (space.state && space.state->switches > 0) --space.state->switches;
  }
  bool set_screen_mode(link::GlassesLink& glasses, bool wide, bool extras) override {
    return glasses.set_screen_mode(wide, extras);
  }

 private:
  AppHandle app_;
};

}  // namespace

std::shared_ptr<watch::Space> watch_space(const AppHandle& app) { return std::make_shared<StateSpace>(app); }

}  // namespace quon_app_lib::space
