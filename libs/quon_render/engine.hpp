#pragma once
// The glasses space as one object: the monitor space, the displays it shows, the compositor that draws them and
// the sizing of each display's screen capture to what the glasses actually show of it. One frame turns a head
// pose, a pointer sample and the overlay scene into one composed picture; the monitor manager's actions add,
// remove and replace the displays shown; and the machine's own display arrangement follows the monitors' layout
// around the wearer.
//
// No thread and no lock of its own: the owner calls it under its glasses-space lock, `frame` from the thread
// that draws and the rest from the monitors loop. GL work happens only in `frame` (and when the engine goes):
// the tiles of displays added or removed in between are made and dropped at the start of the next frame, on the
// drawing thread, whose context is the one current there.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "quon_compositor/quad.hpp"
#include "quon_render/os.hpp"
#include "quon_render/placement.hpp"
#include "quon_render/port.hpp"
#include "quon_render/render/compositor.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"

namespace quon_render::engine {

// A display shown in the space, at the pixel size the monitor manager asked for.
struct ShownDisplay {
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ShownDisplay&) const = default;
};

// What a frame answers: the space's tick (its windows no longer carry their chrome scenes, which went to the
// compositor) and whether a picture was presented.
struct FrameOut : space::TickOut {
  bool presented = false;
};

// The capture rate of a display the glasses can see; one they cannot see captures once a second.
inline constexpr std::uint32_t kVisibleFps = 60;

class Engine {
 public:
  // Takes a space whose monitors show `displays`, in order, and a compositor with a tile for each of them; the
  // captures of `displays` are running (prepare_displays). `ports` reaches the machine's displays; `capture` the
  // screen captures whose frames the compositor draws. The caller then calls follow_space once.
  Engine(space::Space space, std::vector<ShownDisplay> displays, std::unique_ptr<render::Compositor> compositor,
         port::Displays ports, os::capture::OsDisplayCapture capture = os::capture::OsDisplayCapture{});
  // Stops the capture of every display shown, in order.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One frame. pose: the head's yaw, pitch and roll in degrees (0 without head tracking); now_ms: milliseconds
  // of the drawing thread's clock; overlay: the overlay's drawing records and hit targets, moved into the
  // compositor.
  FrameOut frame(std::array<float, 3> pose, std::uint64_t now_ms, const space::PointerIn& pointer,
                 scene_render::Scene overlay);

  // Shows one more display as a monitor (a display shown already is listed again, with a second monitor, and
  // keeps its one tile).
  void add_display(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t key);
  // Stops showing a display; the arrangement follows the space even when it was not shown.
  void remove_display(std::uint32_t display);
  // The monitor that shows `old_display` shows `new_display` at width x height (the same display: a mode
  // change, whose capture starts again and is sized afresh on the next frame; its tile takes the new capture's
  // first frame). Nothing when old is not shown.
  void replace_display(std::uint32_t old_display, std::uint32_t new_display, std::uint32_t width, std::uint32_t height);
  // Rearranges the machine's displays after the monitors' layout around the wearer.
  void follow_space();
  // Where each shown display's monitor is, in display order; displays without a monitor are left out.
  std::vector<Placement> arrangement() const;

  // Before an engine exists: lines the displays up in one row whose bottom edges lie on y = 0, arranges them,
  // starts their captures and prints "[quon][displays] TOTAL prepare: {} ms" on standard output with the whole
  // milliseconds `clock` saw pass. Answers `displays` unchanged. The engine made with them stops their captures;
  // the caller stops them when none is made.
  static std::vector<ShownDisplay> prepare_displays(
      std::vector<ShownDisplay> displays, const port::Displays& ports,
      os::capture::OsDisplayCapture capture = os::capture::OsDisplayCapture{},
      base::Clock& clock = base::system_clock());

  const std::vector<ShownDisplay>& displays() const { return displays_; }
  space::Space& space() { return space_; }
  const space::Space& space() const { return space_; }
  render::Compositor& compositor() { return *compositor_; }
  // The capture size and visibility last asked of each display's capture.
  const std::map<std::uint32_t, quon_compositor::quad::CaptureNeed>& needs() const { return needs_; }
  // Each display's pixel size as the machine reported it (asked once per display).
  const std::map<std::uint32_t, port::Pixels>& pixels() const { return pixels_; }

 private:
  // A tile to make or drop at the next frame. Every capture the engine starts adds: a display that has a tile
  // already keeps it, and the tile takes the new capture's first frame whatever its number.
  struct TileChange {
    bool add = false;
    std::uint32_t display = 0;
  };

  void size_captures(const std::vector<space::WindowOut>& windows);
  bool shown(std::uint32_t display) const;
  void apply_tile_changes();

  space::Space space_;
  std::vector<ShownDisplay> displays_;
  std::unique_ptr<render::Compositor> compositor_;
  std::map<std::uint32_t, quon_compositor::quad::CaptureNeed> needs_;
  std::map<std::uint32_t, port::Pixels> pixels_;
  std::uint32_t fps_ = kVisibleFps;
  port::Displays ports_;
  os::capture::OsDisplayCapture capture_;
  std::vector<TileChange> tile_changes_;
};

}  // namespace quon_render::engine
