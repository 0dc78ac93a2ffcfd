#pragma once
// A drag in progress on one tile: a move, which keeps the tile under the cursor at the offset where it was
// picked up, or a resize by one of its bottom corners, which keeps the opposite top corner where it was.
//
// Angles are radians, yaw to the right and pitch upward. The cursor is a displayed direction (after the
// workspace scale and offset); base positions are before them. The grab itself never changes: every step
// recomputes the tile's placement from the pick-up vector and the current cursor, so the tile does not drift.
#include <cstdint>
#include <span>

#include "vorta/workspace.hpp"

namespace vorta::spatial_grab {

enum class GrabMode : std::uint8_t {
  ResizeFromTopLeft = 0,   // the top-left corner stays, the cursor drags bottom-right
  ResizeFromTopRight = 1,  // the top-right corner stays, the cursor drags bottom-left
  Move = 2,
  NoGrab = 255,  // the owner's marker for "no grab in progress"
};

inline constexpr GrabMode kResizeFromTopLeft = GrabMode::ResizeFromTopLeft;
inline constexpr GrabMode kResizeFromTopRight = GrabMode::ResizeFromTopRight;
inline constexpr GrabMode kMove = GrabMode::Move;
inline constexpr GrabMode kNoGrab = GrabMode::NoGrab;

struct Grab {
  std::uint32_t id = 0;
  // Move: the cursor minus the tile's displayed centre at pick-up. Resize: the direction of the fixed top
  // corner (a base position in the space layout, a displayed direction in the flat layout).
  workspace::Direction vector;
  GrabMode mode = kNoGrab;

  bool operator==(const Grab&) const = default;

  // Reads the workspace only. A mode other than move or resize gives a grab that steps nothing.
  static Grab begin(const workspace::Workspace& ws, const workspace::Optics& o, std::span<const std::uint32_t> ids,
                    std::uint32_t id, workspace::Direction cursor, GrabMode mode);

  // Writes the tile's custom position (and for a resize its custom size), creating the tile when it is gone.
  // ui_scale is u; band is the tile's extra bottom band in pixels (0 when it has none).
  void step(workspace::Workspace& ws, const workspace::Optics& o, std::span<const std::uint32_t> ids,
            workspace::Direction cursor, float ui_scale, float band) const;
};

}  // namespace vorta::spatial_grab
