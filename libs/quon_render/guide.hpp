#pragma once
// The onboarding guide drawn in the glasses the first time the space opens: three short steps (look at another
// monitor, move the mouse onto a monitor, arrange with the ⌃⌥ chord), then an "All set" summary that stays as
// long as it takes to read it. `Guide::frame` decides once a frame what is shown and how far the wearer has
// got; `guide_scene` turns that into scene nodes for the overlay.
//
// Pure: time comes in as milliseconds, the pointer and the language from the caller, text widths from the
// caller's measurer. One thread at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quon_render/space.hpp"
#include "vorta/scene.hpp"

namespace quon_render::guide {

enum class Step : std::uint8_t {
  LookStep = 0,     // turn the head to another monitor
  MouseStep = 1,    // move the pointer onto a monitor
  ArrangeStep = 2,  // arrange with ⌃⌥
};

// What the caller passes each frame.
struct GuideInput {
  bool pointer_on = false;  // the mouse pointer is on a display
  std::uint32_t pointer_display = 0;
  std::span<const space::WindowOut> monitors;  // the engine's latest frame: display ids and tile corners
  float view_width = 0;
  float view_height = 0;
  std::uint64_t now = 0;   // milliseconds on the caller's clock
  bool arranging = false;  // the arrange chord is held
  bool arranged = false;   // a monitor was dragged or the space recentred in this frame
};

// A step to show: its number (from 1) of the count, how far the wearer has got (0 to 1), the side of the target
// relative to the watched monitor (1 right, 0 left) and the target's rectangle in view pixels, if any.
struct Showing {
  std::uint32_t number = 0;
  std::uint32_t count = 0;
  Step step = Step::ArrangeStep;
  std::uint8_t side = 1;
  float progress = 0;
  std::optional<vorta::scene::Rect> target;
  bool operator==(const Showing&) const = default;
};

// Nothing to draw this frame (no monitors).
struct Hidden {
  bool operator==(const Hidden&) const = default;
};

// Every step is done: the summary lists them.
struct AllSet {
  std::vector<Step> steps;
  bool operator==(const AllSet&) const = default;
};

// The summary's time is up: the caller ends the guide.
struct Over {
  bool operator==(const Over&) const = default;
};

using GuideView = std::variant<Showing, Hidden, AllSet, Over>;

class Guide {
 public:
  // look: head tracking runs (the look step needs it); monitors: how many the space holds; lang: the language
  // of the summary whose reading time sets `hold_ms` (a code above 4 reads as English).
  Guide(bool look, std::size_t monitors, std::uint8_t lang);

  // Advances the guide by one frame.
  GuideView frame(const GuideInput& in);

  std::optional<std::uint64_t> finished() const { return finished_; }
  std::span<const Step> steps() const { return steps_; }
  bool has_target() const { return has_target_; }
  std::uint32_t target() const { return target_; }
  std::size_t pos() const { return pos_; }
  std::uint64_t hold_ms() const { return hold_ms_; }
  float start_distance() const { return start_distance_; }
  std::uint8_t side() const { return side_; }

 private:
  std::optional<std::uint64_t> finished_;  // when the last step was completed
  std::vector<Step> steps_;
  bool has_target_ = false;
  std::uint32_t target_ = 0;  // display of the monitor the current step points at
  std::size_t pos_ = 0;
  std::uint64_t hold_ms_ = 0;
  float start_distance_ = 0;  // view centre to target centre when the target was chosen
  std::uint8_t side_ = 1;
};

// The scene of a view: a panel at the bottom centre while a step shows, a centred summary when all is set,
// nothing when hidden or over. Sizes scale with s = min(view width, 1920) / 1920.
std::vector<vorta::scene::SceneNode> guide_scene(const GuideView& view, std::uint8_t lang,
                                                 const space::Measure& measure, float view_width, float view_height);

}  // namespace quon_render::guide
