#pragma once
// The arrange bar: while the wearer holds the ⌃⌥ chord, a row of buttons at the top of the glasses view to add a
// monitor, recentre the space and switch between the two kinds of space. Built each frame from the control-bar
// widget, hit-tested against the pointer; a button is clicked on the frame its press begins over it.
//
// Pure: the pointer and the chord's state come from the caller.
#include <cstdint>
#include <vector>

#include "quon_render/scene_render.hpp"

namespace quon_render::arrange_bar {

// What was clicked.
inline constexpr std::uint8_t kAdd = 0;
inline constexpr std::uint8_t kCenter = 1;
inline constexpr std::uint8_t kMode = 2;
inline constexpr std::uint8_t kNoClick = 255;

// The arrange gesture's state of a frame.
inline constexpr std::uint8_t kChordHeld = 0;
inline constexpr std::uint8_t kButtonDown = 1;  // the chord held with the button down
inline constexpr std::uint8_t kNotArranging = 2;

// The current kind of space, as the mode button shows it.
inline constexpr std::uint8_t kScreenKind = 0;
inline constexpr std::uint8_t kSpaceKind = 1;
inline constexpr std::uint8_t kOneKind = 2;  // the glasses offer one kind only: no mode button

// One frame of the bar; the caller keeps it between frames.
struct ArrangeBar {
  std::vector<scene_render::Draw> draws;
  std::vector<scene_render::Hittable> hits;
  bool over = false;                // the pointer is over the bar's background panel
  std::uint8_t clicked = kNoClick;  // kAdd, kCenter, kMode or kNoClick

  // Builds the bar for a frame: pointer (x, y) in view pixels; arrange one of kChordHeld, kButtonDown,
  // kNotArranging; can_add: the monitor list has room for one more; mode one of kScreenKind, kSpaceKind, kOneKind.
  // `pressed` is the caller's memory of the button from frame to frame.
  void frame(bool& pressed, float x, float y, std::uint8_t arrange, bool can_add, std::uint8_t mode, float view_width);
};

}  // namespace quon_render::arrange_bar
