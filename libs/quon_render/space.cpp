/*
 * Places monitors as tiles in directions around the viewer, in one of two modes fixed at
 * construction. In spatial mode a tile has its own size and position in the workspace; in flat
 * mode layout_row recomputes both for the whole row whenever monitors or optics change. Adding,
 * removing and replacing a monitor must keep monitors, stack, row, the per-tile configs and views,
 * and the workspace in step, all by tile id. Queries start from a display number, find its monitor
 * and ask the workspace about the tile.
 */
#include "quon_render/space.hpp"

#include <algorithm>
#include <cmath>

#include "base/num.hpp"
#include "vorta/tiling.hpp"

namespace quon_render::space {
namespace {

namespace ws = vorta::workspace;

// The workspace's tile kind of a monitor window.
constexpr ws::TileKind kMonitorTileKind = ws::TileKind::Monitor;

constexpr float kDefaultFieldOfView = 39.1f;
constexpr float kDegreesPerRadian = 57.29578f;

// Grows with the width up to 1920 and then stays: 960 gives 0.8, 1920 and 3840 both give 1.6.
float ui_scale_for(float width) { return base::fmin(width, 1920.0f) / 1920.0f * 1.6f; }

float field_of_view(float width, float focal) {
  if (width <= 0.0f || focal <= 0.0f) return kDefaultFieldOfView;
  // The full horizontal angle, in degrees, times 0.85: a width equal to twice the focal length
  // spans 90 degrees and gives 76.5.
  return 0.85f * 2.0f * std::atan(0.5f * width / focal) * kDegreesPerRadian;
}

ws::Optics optics_for(float width, float height, float focal, float ui_scale, bool spatial) {
  return ws::Optics{width, focal, width, height, field_of_view(width, focal), 1.0f, ui_scale, !spatial};
}

float aspect_of(std::uint32_t width, std::uint32_t height) {
  return height == 0 ? 16.0f / 9.0f : static_cast<float>(width) / static_cast<float>(height);
}

}  // namespace

// The largest size of aspect `aspect` that fits a box.
ws::Size fit_aspect(float box_width, float box_height, float aspect) {
  // A 1000 x 500 box is wider than aspect 1, so the height decides and the result is 500 x 500; a
  // 500 x 1000 box is limited by its width. The floor of 1 keeps a zero height from dividing.
  if (box_width / base::fmax(box_height, 1.0f) > aspect) return ws::Size{aspect * box_height, box_height};
  return ws::Size{box_width, box_width / aspect};
}

Space::Space(float width, float height, float focal, bool spatial_kind, std::uint8_t language, Measure measurer)
    : measure(std::move(measurer)), spatial(spatial_kind), lang(language) {
  view_size = {width, height};
  ui_scale = ui_scale_for(width);
  optics = optics_for(width, height, focal, ui_scale, spatial);
}

void Space::set_optics(float width, float height, float focal) {
  // The focal length is compared with the one in use, not the one last passed, so small steps add
  // up: from 1000, 1000.3 is ignored and 1000.6 then applies.
  if (width == view_size[0] && height == view_size[1] && std::fabs(focal - optics.focal) < 0.5f) return;
  view_size = {width, height};
  ui_scale = ui_scale_for(width);
  optics = optics_for(width, height, focal, ui_scale, spatial);
  configs.clear();
  views.clear();
  // Returns at once in spatial mode, where tiles keep their custom sizes and positions.
  layout_row();
}

std::uint32_t Space::add_monitor(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t key,
                                 const std::optional<SavedPlacement>& placement) {
  const std::uint32_t tile = next_id++;
  const float aspect = aspect_of(width, height);

  Monitor m;
  if (!spatial && placement && placement->pos) {
    m.placed = true;
    // Only the yaw is kept, and only to find a place in the row; layout_row then computes the
    // actual position.
    m.yaw = (*placement->pos)[0];
  }
  m.tile = tile;
  m.display = display;
  m.key = key;
  m.aspect = aspect;
  m.width = width;
  m.height = height;
  monitors.push_back(m);

  // Focus held before the new tile opens is given back afterwards; if there was none, whatever
  // Open leaves stays.
  const std::optional<std::uint32_t> focus = workspace.focus;
  ws::apply(workspace, ws::Open{kMonitorTileKind, tile}, optics);
  if (focus) ws::apply(workspace, ws::Focus{*focus}, optics);
  workspace.set_aspect_lock(tile, true, aspect);
  stack.insert(stack.begin(), tile);

  if (spatial) {
    ws::Size size = fit_aspect(optics.view_width, optics.height, aspect);
    // A saved size replaces the fitted one as it is, even if its aspect differs from the
    // monitor's.
    if (placement && placement->size) size = ws::Size{(*placement->size)[0], (*placement->size)[1]};
    workspace.set_custom_size(tile, size.width, size.height);
    if (placement && placement->pos) workspace.set_custom_pos(tile, (*placement->pos)[0], (*placement->pos)[1]);
    // The row is never filled in spatial mode.
    return tile;
  }

  if (m.placed) {
    // Before the first placed monitor further right: placed monitors stay sorted by yaw.
    auto it = std::find_if(row.begin(), row.end(), [&](std::uint32_t t) {
      const Monitor* other = monitor_of_tile(t);
      return other != nullptr && other->placed && other->yaw > m.yaw;
    });
    // With yaws -0.3 and 0.2 placed, a yaw of 0.1 goes in before 0.2. If none lies further right,
    // the tile goes to the end, past unplaced ones too.
    row.insert(it, tile);
  } else if (row.size() % 2 == 0) {
    row.push_back(tile);  // new monitors grow the row alternately to the right and to the left
  } else {
    // Tiles 1, 2, 3, 4 added in turn without a saved position end up as 4, 2, 1, 3.
    row.insert(row.begin(), tile);
  }
  layout_row();
  return tile;
}

void Space::remove_monitor(std::uint32_t display) {
  auto it = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.display == display; });
  if (it == monitors.end()) return;
  // Copied out first, since the erase invalidates the iterator and the later steps still need the
  // id.
  const std::uint32_t tile = it->tile;
  monitors.erase(it);
  if (chrome.window == tile) chrome.reset();
  forget_motion(tile);
  workspace.close_window(tile);
  std::erase(stack, tile);
  configs.erase(tile);
  views.erase(tile);
  std::erase(row, tile);
  layout_row();
}

// The monitor keeps its tile, and with it its place in the row and the stack; an unknown old
// display changes nothing. A zero height keeps the former aspect instead of falling back to 16:9.
void Space::replace_monitor(std::uint32_t old_display, std::uint32_t now_display, std::uint32_t width,
                            std::uint32_t height) {
  auto it = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.display == old_display; });
  if (it == monitors.end()) return;
  const float aspect = height == 0 ? it->aspect : aspect_of(width, height);
  it->display = now_display;
  it->width = width;
  it->height = height;
  it->aspect = aspect;
  const std::uint32_t tile = it->tile;

  workspace.set_aspect_lock(tile, true, aspect);
  configs.erase(tile);
  views.erase(tile);
  if (spatial) {
    const ws::Tile* t = workspace.find(tile);
    const std::vector<std::uint32_t> ids = tile_ids();
    const float h =
        t != nullptr && t->custom_size ? t->custom_size->height : workspace.base_tile_size(tile, ids, optics).height;
    // The height stays and the width follows the new aspect: 1600 x 900 becomes 1200 x 900 when
    // 16:9 turns into 4:3.
    workspace.set_custom_size(tile, aspect * h, h);
  }
  layout_row();
}

// The workspace creates a tile again for every position written to it, so nothing may move a removed tile any
// more: its centring move, the workspace's pending centring (as the centred tile or as the one it displaces) and
// a grab or drag of it end here.
void Space::forget_motion(std::uint32_t tile) {
  if (centring) {
    std::erase_if(centring->targets, [&](const CenterTarget& c) { return c.tile == tile; });
    if (centring->targets.empty()) centring.reset();
  }
  if (workspace.centering) {
    if (workspace.centering->id == tile) {
      workspace.centering.reset();
    } else if (workspace.centering->swap && workspace.centering->other == tile) {
      // Only the displaced tile is gone, so the centring itself goes on without the swap.
      workspace.centering->swap = false;
    }
  }
  if (cursor.grab.mode != vorta::spatial_grab::kNoGrab && cursor.grab.id == tile) {
    cursor.grab.mode = vorta::spatial_grab::kNoGrab;
  }
  if (drag && drag->tile == tile) drag.reset();
}

std::optional<Placement> Space::arrangement(std::uint32_t display) const {
  const Monitor* m = monitor_of_display(display);
  if (m == nullptr) return std::nullopt;
  const std::vector<std::uint32_t> ids = tile_ids();
  // The position includes the workspace's scale and offset, while the size below is taken without
  // the scale.
  const ws::Direction p = shown_position(m->tile, ids);
  Placement out;
  out.display = display;
  out.pos = std::array<float, 2>{p.yaw, p.pitch};
  // Flat mode leaves the size out, as the row decides it.
  if (spatial) {
    const ws::Tile* t = workspace.find(m->tile);
    const ws::Size s =
        t != nullptr && t->custom_size ? *t->custom_size : workspace.base_tile_size(m->tile, ids, optics);
    out.size = std::array<float, 2>{s.width, s.height};
  }
  return out;
}

std::optional<ws::Angular> Space::angular(std::uint32_t display) const {
  const Monitor* m = monitor_of_display(display);
  if (m == nullptr) return std::nullopt;
  return workspace.angular(m->tile, tile_ids(), optics);
}

void Space::layout_row() {
  if (spatial) return;
  const float u = optics.ui_scale;
  const float m = 12.0f * u;
  // A single-cell grid, asked only for the pitch and the greatest height the row may use.
  const std::vector<vorta::tiling::FlatCell> cells = vorta::tiling::flat_grid(
      1, 1, m, 64.0f * u + m, 70.0f * u + m, optics.view_width, optics.height, optics.focal, optics.view_width);
  if (cells.empty()) return;
  const float cell_pitch = cells.front().pitch;
  const float cell_height = cells.front().height;

  std::vector<std::pair<std::uint32_t, float>> placed;  // tile, aspect
  placed.reserve(row.size());
  float sum = 0.0f;
  for (std::uint32_t t : row) {
    // A row entry without a monitor is skipped, so it takes neither width nor a gap.
    if (const Monitor* mon = monitor_of_tile(t)) {
      placed.emplace_back(t, mon->aspect);
      sum += mon->aspect;
    }
  }
  const float gap = 2.0f * m;
  const float gaps = static_cast<float>(placed.empty() ? 0 : placed.size() - 1) * gap;
  // The common height at which the widths fill the view. With a view of 1920, a ui_scale of 1.6
  // and two 16:9 monitors, the gap is 38.4 and the height (1920 - 38.4 - 38.4) / 3.556 = 518.4, so
  // each is 921.6 wide.
  const float unit = (optics.view_width - gap - gaps) / base::fmax(sum, 0.001f);
  // The cell height caps the row, and the floor of 1 covers gaps that use up the whole view and
  // make unit negative.
  const float c = base::fmax(base::fmin(unit, cell_height), 1.0f);

  // Centres the row on zero: in that example it starts at -940.8 and the centres fall at -480 and
  // 480.
  float left = -(gaps + sum * c) / 2.0f;
  for (const auto& [t, aspect] : placed) {
    const float w = aspect * c;
    const float centre = left + w / 2.0f;
    left = left + w + gap;
    workspace.set_custom_size(t, w, c);
    // The centre is an offset on a plane at the focal distance, so its arctangent is the yaw; the
    // whole row shares one pitch.
    workspace.set_custom_pos(t, std::atan(centre / optics.focal), cell_pitch);
  }
  views.clear();
}

// In the order the monitors were added, whatever their order in the row or stack.
std::vector<std::uint32_t> Space::tile_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(monitors.size());
  for (const Monitor& m : monitors) ids.push_back(m.tile);
  return ids;
}

// The pointer leads into the monitors vector, so adding or removing a monitor invalidates it.
const Monitor* Space::monitor_of_tile(std::uint32_t tile) const {
  for (const Monitor& m : monitors) {
    if (m.tile == tile) return &m;
  }
  return nullptr;
}

const Monitor* Space::monitor_of_display(std::uint32_t display) const {
  for (const Monitor& m : monitors) {
    if (m.display == display) return &m;
  }
  return nullptr;
}

ws::Direction Space::shown_position(std::uint32_t tile, std::span<const std::uint32_t> ids) const {
  const ws::Direction base = workspace.base_tile_pos(tile, ids, optics);
  const float s = workspace.effective_scale();
  // Scaled about direction zero first, then shifted: yaw 0.2 at scale 1.5 with offset 0.1 shows at
  // 0.4.
  return ws::Direction{base.yaw * s + workspace.offset_yaw, base.pitch * s + workspace.offset_pitch};
}

std::optional<std::uint32_t> Space::overlapping_monitor(std::uint32_t tile) const {
  const std::vector<std::uint32_t> ids = tile_ids();
  const ws::Direction p = shown_position(tile, ids);
  for (const Monitor& m : monitors) {
    if (m.tile == tile) continue;
    const ws::Angular a = workspace.angular(m.tile, ids, optics);
    // Tests whether this tile's centre lies inside the other's extent, so overlapping edges alone
    // do not count. Against a width of 0.6 centred on yaw 0, a centre at 0.25 is inside and one at
    // 0.35 is not. The first match in monitors order is returned.
    if (std::fabs(p.yaw - a.yaw) < a.width / 2.0f && std::fabs(p.pitch - a.pitch) < a.height / 2.0f) return m.tile;
  }
  return std::nullopt;
}

}  // namespace quon_render::space
