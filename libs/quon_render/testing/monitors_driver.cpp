/*
 * Runs the monitor manager's event loop against a scripted display host and turns the outcome into
 * log lines. `post` feeds an event to `manager.update`, carries out the returned actions in order,
 * and queues the answers of `create` and `set_mode` as new events until none are left. Display and
 * engine add, remove and replace calls are logged the moment they happen, while arranging,
 * following, saving and publishing wait for the end of the step. Host, effects and driver append
 * to the same log, so its order is the order of the calls.
 */
#include "quon_render/testing/monitors_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quon_render::testing {

namespace monitors = quon_render::monitors;

static_assert(monitors::Effects<MonitorsDriver::Effects>);

// Takes its answer from the front of the script, and a refused call uses up no id: with
// `create_ok` {false, true} the calls give none, 100, and then, the script being empty, 101.
std::optional<std::uint32_t> FakeVirtualDisplayHost::create(const port::VirtualDisplaySpec& spec) {
  bool ok = true;
  if (!create_ok.empty()) {
    ok = create_ok.front();
    create_ok.pop_front();
  }
  std::optional<std::uint32_t> id;
  if (ok) id = next_id++;
  log_.push_back(fmt::format("create {} {}x{} -> {}", spec.name, spec.width, spec.height,
                             id ? std::to_string(*id) : std::string("none")));
  return id;
}

void FakeVirtualDisplayHost::destroy(std::uint32_t display) { log_.push_back(fmt::format("destroy {}", display)); }

bool FakeVirtualDisplayHost::set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec) {
  bool ok = true;
  if (!mode_ok.empty()) {
    ok = mode_ok.front();
    mode_ok.pop_front();
  }
  log_.push_back(fmt::format("set_mode {} {}x{} -> {}", display, spec.width, spec.height, ok));
  return ok;
}

void MonitorsDriver::Effects::full() { d.log.push_back("full"); }
void MonitorsDriver::Effects::save(const monitors::SavedSpace& space) {
  d.log.push_back("save");
  d.saved.push_back(space);
}
void MonitorsDriver::Effects::settle(std::uint32_t display) { d.log.push_back(fmt::format("settle {}", display)); }
void MonitorsDriver::Effects::arrange(std::span<const monitors::PlacedDisplay> placed) {
  std::string line = "arrange";
  for (const monitors::PlacedDisplay& p : placed) line += fmt::format(" {}", p.id);
  d.log.push_back(line);
}
// Goes straight to the host, which writes the log line itself; a line here would log the call
// twice.
bool MonitorsDriver::Effects::set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec) {
  return d.host.set_mode(display, spec);
}

// `host` refers to this object's `log` and `effects` to the object itself, so a driver has to stay
// where it was built.
MonitorsDriver::MonitorsDriver(monitors::Monitors m, bool with_engine) : manager(std::move(m)), engine(with_engine) {}

void MonitorsDriver::post(monitors::Event event) {
  std::deque<monitors::Event> queue;
  queue.push_back(std::move(event));
  std::optional<std::vector<monitors::PlacedDisplay>> arrange;
  std::optional<monitors::SavedSpace> save;
  bool follow = false;
  bool publish = false;
  std::optional<std::uint32_t> created;
  while (!queue.empty()) {
    monitors::Event e = std::move(queue.front());
    queue.pop_front();
    for (monitors::Action& a : manager.update(std::move(e))) {
      std::visit(
          [&](auto& x) {
            using A = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<A, monitors::action::CreateDisplay>) {
              const auto id = host.create(x.spec);
              // A later create in the same step replaces this, also with none when it is refused.
              created = id;
              // Handled only after the remaining actions of this update, since the loop over them
              // finishes before the queue is read again.
              queue.push_back(monitors::event::Created{x.key, id});
            } else if constexpr (std::is_same_v<A, monitors::action::SetMode>) {
              queue.push_back(monitors::event::ModeSet{effects.set_mode(x.display, x.spec), x.key});
            } else if constexpr (std::is_same_v<A, monitors::action::DestroyDisplay>) {
              host.destroy(x.display);
            } else if constexpr (std::is_same_v<A, monitors::action::AddToSpace>) {
              if (engine) log.push_back(fmt::format("engine add {} {}x{} key {}", x.display, x.width, x.height, x.key));
            } else if constexpr (std::is_same_v<A, monitors::action::RemoveFromSpace>) {
              if (engine) log.push_back(fmt::format("engine remove {}", x.display));
            } else if constexpr (std::is_same_v<A, monitors::action::ReplaceInSpace>) {
              if (engine) {
                log.push_back(
                    fmt::format("engine replace {} -> {} {}x{}", x.old_display, x.new_display, x.width, x.height));
              }
            } else if constexpr (std::is_same_v<A, monitors::action::Settle>) {
              effects.settle(x.display);
            } else if constexpr (std::is_same_v<A, monitors::action::Follow>) {
              follow = true;
            } else if constexpr (std::is_same_v<A, monitors::action::Arrange>) {
              // Overwrites an earlier arrangement of the same step, so two `Arrange` actions lead
              // to one call with the second's displays.
              arrange = std::move(x.placed);
            } else if constexpr (std::is_same_v<A, monitors::action::Save>) {
              save = std::move(x.space);
            } else if constexpr (std::is_same_v<A, monitors::action::Publish>) {
              publish = true;
            } else if constexpr (std::is_same_v<A, monitors::action::Full>) {
              effects.full();
            }
          },
          a);
    }
  }
  if (arrange) effects.arrange(*arrange);
  if (follow && engine) log.push_back("engine follow");
  if (save) effects.save(*save);
  if (publish) log.push_back("publish");
  added.reset();
  // A display created and then dropped from `manager.live` within the same step is not reported.
  if (created && std::any_of(manager.live.begin(), manager.live.end(),
                             [&](const monitors::Live& l) { return l.display == *created; })) {
    added = created;
  }
}

}  // namespace quon_render::testing
