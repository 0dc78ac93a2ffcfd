/*
 * Places windows as yaw and pitch in radians plus a size in pixels, in two modes chosen by
 * Optics::flat. When not flat, a tile holds one of ten slots in two rows of five; when flat, it
 * holds a cell of an automatic grid or a position taken from a fixed grid. In both modes a custom
 * position wins. Actions change the shared tiles, grids, focus and view, place_unplaced gives
 * homes to tiles without one, and the position and size methods derive geometry from that state on
 * demand. Centering takes two calls: begin_center records the move and finish_center commits it.
 */
#include "vorta/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/num.hpp"
#include "vorta/tiling.hpp"

namespace vorta::workspace {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// Slots 0 to 4 form the lower row and 5 to 9 the upper. As a return value of choose_slot, kSlots
// itself means that none is free.
constexpr std::size_t kSlots = 10;

float radians(float degrees) { return degrees * kPi / 180.0f; }

// floor(x) as a count; a negative or NaN quotient counts as 0.
std::size_t floor_count(float x) { return base::sat_cast<std::size_t>(std::floor(x)); }

std::size_t ceil_div(std::size_t n, std::size_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Gives at least one column, even to a view narrower than kMinColumnWidth, so that ceil_div is not
// handed a zero divisor.
std::size_t columns_that_fit(const Optics& o) {
  return std::max<std::size_t>(1, floor_count(o.view_width / kMinColumnWidth));
}

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<tiling::FlatCell> grid_cells(std::size_t rows, std::size_t cols, const Insets& in, const Optics& o) {
  return tiling::flat_grid(rows, cols, in.gap, in.top, in.bottom, o.view_width, o.height, o.focal, o.width);
}

// Half the angle a rectangle of `extent` pixels at zoom z spans.
float half_angle(float z, float extent, float focal) { return std::atan(z * extent / 2.0f / base::fmax(focal, 1.0f)); }

}  // namespace

float gap(const Optics& o) { return 12.0f * o.ui_scale; }
float top_inset(const Optics& o) { return 64.0f * o.ui_scale + 12.0f * o.ui_scale; }
float bottom_inset(const Optics& o) { return 70.0f * o.ui_scale + 12.0f * o.ui_scale; }
float window_band(const Optics& o) { return base::fmax(76.0f * o.ui_scale, 0.0f); }
// Equals bottom_inset plus window_band at a given positive ui_scale: 82 + 76 = 158 at scale 1.
float row_band(const Optics& o) { return 158.0f * o.ui_scale; }
Insets plain_insets(const Optics& o) { return Insets{gap(o), top_inset(o), bottom_inset(o)}; }

float aspect(const Optics& o) { return o.width <= 0.0f ? 0.5625f : o.height / o.width; }

float default_zoom(const Optics& o) {
  if (o.flat || o.width <= 0.0f) return 1.0f;
  // Solves 2 atan(z * width / 2 / focal) = monitor_fov for z, the zoom at which a full-width
  // window spans that angle. With 40 degrees, a focal of 1000 and a width of 1920 it is about
  // 0.38. The upper bound of 1 means a window is not enlarged to reach the angle.
  return base::clamp(std::tan(radians(o.monitor_fov) / 2.0f) * 2.0f * o.focal / o.width, 0.2f, 1.0f);
}

// One window's angle plus three degrees of spacing, drawn together by a low curvature: a
// monitor_fov of 40 gives 43 degrees at curvature 1 and 21.5 at 0.5.
float slot_step(const Optics& o) {
  return (o.monitor_fov + 3.0f) * kPi / 180.0f * base::clamp(o.curvature, 0.25f, 1.0f);
}

// Within a row the slots alternate outward from the middle: 0 sits at yaw 0, 1 and 2 at plus and
// minus one step, 3 and 4 at plus and minus two. The upper row repeats this, so slot 8 shares the
// yaw of slot 3. A slot above 9 is treated as 9.
float slot_yaw(std::size_t slot, const Optics& o) {
  std::size_t c = std::min<std::size_t>(slot, 9);
  if (c >= 5) c -= 5;
  if (c == 0) return 0.0f;
  const auto j = static_cast<float>((c + 1) / 2);
  return (c % 2 == 1 ? j : -j) * slot_step(o);
}

// The lower row lies at pitch 0. The upper one is raised by the angle of the row band, the height
// of a window (aspect times monitor_fov) and a small constant.
float slot_pitch(std::size_t slot, const Optics& o) {
  if (slot < 5) return 0.0f;
  return std::atan(row_band(o) / base::fmax(o.focal, 1.0f)) + aspect(o) * o.monitor_fov * kPi / 180.0f + 0.052359879f;
}

const Tile* Workspace::find(std::uint32_t id) const {
  for (const Tile& t : tiles) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

Tile* Workspace::find(std::uint32_t id) {
  for (Tile& t : tiles) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// A tile created here gets its slot without optics, so just the slot numbers already held are
// avoided, not overlaps. Treat the reference as valid only until tiles next grows.
Tile& Workspace::find_or_create(std::uint32_t id) {
  if (Tile* t = find(id)) return *t;
  Tile t;
  t.id = id;
  t.kind = TileKind::Implicit;
  t.slot = choose_slot(std::nullopt, {});
  tiles.push_back(t);
  return tiles.back();
}

// Window tiles reserve an extra band at the bottom, so two tiles in the same cell of a grid can
// differ in size and pitch by kind. An unknown id gets the plain insets.
Insets Workspace::tile_insets(std::uint32_t id, const Optics& o) const {
  Insets in = plain_insets(o);
  const Tile* t = find(id);
  if (t != nullptr && t->kind == TileKind::Window) in.bottom = in.bottom + window_band(o);
  return in;
}

// A fixed grid wins over the stored automatic one, and without either the dimensions are worked
// out from n. Five tiles with room for three columns give 2 rows by 3 columns; zero tiles count as
// one.
Grid Workspace::grid_dims(std::size_t n, const Optics& o) const {
  if (fixed_grid) return Grid{fixed_grid->rows, fixed_grid->cols};
  if (grid) return *grid;
  const std::size_t count = std::max<std::size_t>(n, 1);
  const std::size_t cmax = columns_that_fit(o);
  return Grid{ceil_div(count, cmax), std::min(count, cmax)};
}

// The place a centred window goes to: slot 0 when not flat, otherwise the first cell in fill
// order. No tile is known here, so the plain insets apply.
Direction Workspace::centre_position(std::size_t n, const Optics& o) const {
  if (!o.flat) return Direction{slot_yaw(0, o), slot_pitch(0, o)};
  const Grid dims = grid_dims(n, o);
  const std::vector<std::size_t> order = tiling::fill_order(dims.rows, dims.cols);
  const std::size_t first = order.empty() ? 0 : order.front();
  const auto cells = grid_cells(dims.rows, dims.cols, plain_insets(o), o);
  if (first >= cells.size()) return Direction{};
  return Direction{cells[first].yaw, cells[first].pitch};
}

// Collects the slots that are free, then takes the one nearest the centre, settling ties by a
// preferred side. Without optics a slot is taken when a tile holds its number; with optics it is
// also taken when a default-sized window there would overlap a tile that is not in `skip`. Returns
// kSlots when nothing is free.
std::size_t Workspace::choose_slot(const std::optional<Optics>& optics, std::span<const std::uint32_t> skip) const {
  const Optics& o = optics ? *optics : kFallbackOptics;

  const float z0 = default_zoom(o);
  const float hw = half_angle(z0, o.width, o.focal);
  const float hh = half_angle(z0, o.height, o.focal);
  // Neighbours may overlap by this much, on both axes, before a slot counts as taken.
  const float margin = 0.15f * hw;

  std::vector<std::size_t> free;
  free.reserve(kSlots);
  for (std::size_t s = 0; s < kSlots; ++s) {
    bool taken = false;
    for (const Tile& t : tiles) {
      if (t.slot == s) {
        taken = true;
        break;
      }
    }
    if (!taken && optics) {
      const float sy = slot_yaw(s, o);
      const float sp = slot_pitch(s, o);
      for (const Tile& t : tiles) {
        // Tiles still waiting for a place have neither slot nor position. Without this skip they
        // would be read as sitting in slot 0 and would block the centre.
        if (contains(skip, t.id)) continue;
        Direction c;
        if (t.custom_pos) {
          c = *t.custom_pos;
        } else {
          const std::size_t ts = t.slot.value_or(0);
          c = Direction{slot_yaw(ts, o), slot_pitch(ts, o)};
        }
        const Size size = t.custom_size.value_or(Size{o.width, o.height});
        const float z = t.zoom.value_or(z0);
        const float hwt = half_angle(z, size.width, o.focal);
        const float hht = half_angle(z, size.height, o.focal);
        // Two boxes clash when they overlap on both axes. At a monitor_fov of 40 with an unclamped
        // default zoom, both half widths are 20 degrees and the margin 3, so windows in one row
        // clash when closer than 37 degrees. Adjacent slots pass at curvature 1, being 43 apart,
        // and clash at 0.5, being 21.5 apart.
        if (hwt + hw - margin > std::fabs(c.yaw - sy) && hht + hh - margin > std::fabs(c.pitch - sp)) {
          taken = true;
          break;
        }
      }
    }
    if (!taken) free.push_back(s);
  }
  if (free.empty()) return kSlots;

  const float centre = slot_yaw(0, o);
  auto side = [&](std::size_t s) { return base::signum(slot_yaw(s, o) - centre); };

  // The preferred side is that of the focused window, so new windows gather near it. It stays 0
  // when there is no focus, or when the focused window is at the centre or has no known yaw.
  float d = 0.0f;
  if (focus) {
    if (const Tile* f = find(*focus)) {
      std::optional<float> yaw;
      if (f->custom_pos)
        yaw = f->custom_pos->yaw;
      else if (f->slot)
        yaw = slot_yaw(*f->slot, o);
      if (yaw && std::fabs(*yaw - centre) > 1e-4f) d = base::signum(*yaw - centre);
    }
  }
  // Without a side from the focus, the one with more free slots is preferred, and equal counts
  // give the right. Slots on the centre line are counted with the left, so with slot 0 alone taken
  // it is 4 against 5, and slot 2 is preferred to its mirror, slot 1.
  if (d == 0.0f) {
    std::size_t right = 0;
    std::size_t left = 0;
    for (std::size_t s : free) {
      if (side(s) > 0.0f)
        ++right;
      else
        ++left;
    }
    d = right < left ? -1.0f : 1.0f;
  }

  // Doubling the pitch makes the upper row cost more than its real angle. If that row is at 34.5
  // degrees and the step is 43, slot 5 counts as 69: behind slots 1 and 2 at 43, but ahead of 3
  // and 4 at 86.
  const float v_row = 2.0f * base::fmax(slot_pitch(5, o), 0.0f);
  auto dist = [&](std::size_t s) { return std::hypot(slot_yaw(s, o) - centre, s >= 5 ? v_row : 0.0f); };

  std::size_t best = free.front();
  float best_dist = dist(best);
  for (std::size_t i = 1; i < free.size(); ++i) {
    const std::size_t p = free[i];
    const float dp = dist(p);
    // Exact equality is meant: mirrored slots differ in the sign of their yaw alone, so their
    // distances come out identical.
    if (dp < best_dist || (dp == best_dist && side(p) == d && side(best) != d)) {
      best = p;
      best_dist = dp;
    }
  }
  return best;
}

// Finds a tile's direction before pan and view scale, trying in turn the custom position, the slot
// (not flat), the cell of the automatic grid and finally the id's place in `ids`. The order of
// `ids` therefore matters on the last path, and an id missing from it counts as the first.
Direction Workspace::base_tile_pos(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const {
  const Tile* t = find(id);
  if (t != nullptr && t->custom_pos) return *t->custom_pos;
  if (!o.flat) {
    const std::size_t s = t != nullptr ? t->slot.value_or(0) : 0;
    return Direction{slot_yaw(s, o), slot_pitch(s, o)};
  }
  const Insets in = tile_insets(id, o);
  // A cell has meaning in the automatic grid alone. One beyond the current grid falls through to
  // the list path.
  if (t != nullptr && !fixed_grid && grid && t->cell) {
    const auto cells = grid_cells(grid->rows, grid->cols, in, o);
    if (*t->cell < cells.size()) return Direction{cells[*t->cell].yaw, cells[*t->cell].pitch};
  }
  // The list path: the id's place in ids picks the cell.
  const auto it = std::find(ids.begin(), ids.end(), id);
  std::size_t p = it == ids.end() ? 0 : static_cast<std::size_t>(it - ids.begin());
  const std::size_t n = std::max<std::size_t>(ids.size(), 1);
  const Grid dims = grid_dims(n, o);
  if (!fixed_grid && dims.rows == 1) {
    // One row fills outward from its middle: 0 -> m, odd p to the right, even p to the left.
    const auto m = static_cast<std::int64_t>((n - 1) / 2);
    // With four ids m is 1, and places 0 to 3 give columns 1, 2, 0 and 3. The arithmetic is signed
    // because places to the left subtract from m.
    const auto q = static_cast<std::int64_t>(p);
    std::int64_t col = m;
    if (q % 2 == 1)
      col = m + (q + 1) / 2;
    else if (q > 0)
      col = m - q / 2;
    p = static_cast<std::size_t>(std::clamp<std::int64_t>(col, 0, static_cast<std::int64_t>(n - 1)));
  }
  const auto cells = grid_cells(dims.rows, dims.cols, in, o);
  if (cells.empty()) return Direction{};
  // When there are more ids than cells, the surplus shares the last cell.
  const auto& c = cells[std::min(p, cells.size() - 1)];
  return Direction{c.yaw, c.pitch};
}

// The size before zoom. The first cell's size stands for whichever cell the tile occupies, and
// custom_size is not consulted, so callers check that first.
Size Workspace::base_tile_size(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const {
  if (!o.flat) return Size{o.width, o.height};
  const Grid dims = grid_dims(ids.size(), o);
  const auto cells = grid_cells(dims.rows, dims.cols, tile_insets(id, o), o);
  if (cells.empty()) return Size{o.width, o.height};
  return Size{cells.front().width, cells.front().height};
}

Angular Workspace::angular(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const {
  const Tile* t = find(id);
  const Size size = t != nullptr && t->custom_size ? *t->custom_size : base_tile_size(id, ids, o);
  const float s = effective_scale();
  const float z = t != nullptr && t->zoom ? *t->zoom : default_zoom(o);
  const float zs = z * s;
  const Direction base = base_tile_pos(id, ids, o);
  const float f = base::fmax(o.focal, 1.0f);
  return Angular{offset_yaw + base.yaw * s, offset_pitch + base.pitch * s, 2.0f * std::atan(zs * size.width / 2.0f / f),
                 2.0f * std::atan(zs * size.height / 2.0f / f)};
}

// Gives a place to tiles that lack one while disturbing the others as little as it can. When not
// flat it assigns slots and leaves placed tiles alone. When flat it keeps the present cells and
// fills gaps, and lays out the whole grid again if cells collide, room runs out or a tile has been
// customised.
void Workspace::place_unplaced(const Optics& o) {
  if (!o.flat) {
    std::vector<std::uint32_t> pending;
    for (const Tile& t : tiles) {
      if (!t.slot && !t.custom_pos) pending.push_back(t.id);
    }
    // One tile is settled per round and then leaves `pending`, so the next choice sees it as an
    // obstacle. Choosing for them together would give several tiles the same slot.
    while (!pending.empty()) {
      const std::size_t s = choose_slot(o, pending);
      find(pending.front())->slot = s;
      pending.erase(pending.begin());
    }
    return;
  }

  if (fixed_grid) return;
  if (tiles.empty()) {
    grid.reset();
    return;
  }

  // Taken from the grid as it stands now. full_layout needs this old order to rank the tiles, and
  // the gap filling below uses it to find free cells.
  const std::vector<std::size_t> order = grid ? tiling::fill_order(grid->rows, grid->cols) : std::vector<std::size_t>{};
  auto customised = [](const Tile& t) { return t.custom_pos || t.custom_size || t.zoom; };

  auto full_layout = [&] {
    // Tiles sort by where their old cell came in the fill order, so a rebuild keeps their
    // sequence. Tiles without a cell rank last and, the sort being stable, stay in list order.
    auto rank = [&](const Tile& t) {
      if (!t.cell) return order.size();
      const auto it = std::find(order.begin(), order.end(), *t.cell);
      return static_cast<std::size_t>(it - order.begin());
    };
    std::vector<std::size_t> sorted(tiles.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return rank(tiles[a]) < rank(tiles[b]); });

    const Insets in = plain_insets(o);
    const std::size_t n = tiles.size();
    const std::size_t cmax = columns_that_fit(o);
    // Each row is charged kMinRowHeight plus a double gap, and one double gap is added to the
    // height because no gap follows the last row. At least one row remains even when the height is
    // too small.
    const std::size_t rmax = std::max<std::size_t>(
        1, floor_count((o.height - in.top - in.bottom + 2.0f * in.gap) / (2.0f * in.gap + kMinRowHeight)));
    const Grid dims{std::min(ceil_div(n, cmax), rmax), std::min(n, cmax)};
    const std::vector<std::size_t> next = tiling::fill_order(dims.rows, dims.cols);
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      Tile& t = tiles[sorted[j]];
      // The cap on rows can leave fewer cells than tiles. Those left over get no cell and are
      // placed by their position in the id list.
      t.cell = j < next.size() ? std::optional<std::size_t>(next[j]) : std::nullopt;
      // A full layout discards manual placement. If these values stayed, the tiles would still
      // count as customised and each later call would lay everything out again.
      t.custom_pos.reset();
      t.custom_size.reset();
      t.zoom.reset();
    }
    grid = dims;
  };

  std::vector<std::size_t> taken;
  for (const Tile& t : tiles) {
    if (!t.cell) continue;
    if (std::find(taken.begin(), taken.end(), *t.cell) != taken.end()) {
      full_layout();
      return;
    }
    taken.push_back(*t.cell);
  }
  const bool any_customised = std::any_of(tiles.begin(), tiles.end(), customised);
  const bool all_have_cells = taken.size() == tiles.size();
  // Nothing moves when each tile has its own cell and none is customised, so closing a window
  // leaves the others where they are.
  if (all_have_cells && !any_customised) return;

  // Without a grid the capacity is 0, which sends the first window to a full layout.
  const std::size_t capacity = grid ? grid->rows * grid->cols : 0;
  if (tiles.size() > capacity || any_customised) {
    full_layout();
    return;
  }

  // Fill the gaps with the grid's free cells, in fill order.
  std::size_t next = 0;
  for (Tile& t : tiles) {
    if (t.cell) continue;
    while (next < order.size() && std::find(taken.begin(), taken.end(), order[next]) != taken.end()) ++next;
    // `next` moves forward only, so a cell handed out here is not offered twice although `taken`
    // is not updated.
    if (next == order.size()) break;
    t.cell = order[next++];
  }
}

// Applies a fixed grid when both rows and cols are non-zero, and otherwise returns to automatic
// placement. A fixed grid is refused when not flat, before anything has changed.
bool Workspace::apply_layout(std::uint8_t rows, std::uint8_t cols, std::span<const std::uint32_t> ids,
                             const Optics& o) {
  const bool fixed = rows != 0 && cols != 0;
  if (fixed && !o.flat) return false;
  scale = 1.0f;
  offset_yaw = 0.0f;
  offset_pitch = 0.0f;

  if (fixed) {
    // A 2 by 2 grid refuses five ids. The view has been reset by then, while tiles and grids are
    // as before.
    if (ids.size() > static_cast<std::size_t>(rows) * cols) return false;
    fixed_grid = FixedGrid{rows, cols};
    // Cells are handed out by index in the order of `ids`, not in fill order, and stored as custom
    // positions, which win over cell and slot later.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      find_or_create(ids[i]);
      const auto cells = grid_cells(rows, cols, tile_insets(ids[i], o), o);
      Tile& t = *find(ids[i]);
      t.custom_pos =
          i < cells.size() ? std::optional<Direction>(Direction{cells[i].yaw, cells[i].pitch}) : std::nullopt;
      t.zoom.reset();
      t.custom_size.reset();
    }
    return true;
  }

  for (std::uint32_t id : ids) {
    Tile& t = find_or_create(id);
    t.custom_pos.reset();
    t.cell.reset();
    if (!o.flat && !t.slot) {
      const std::size_t s = choose_slot(o, {});
      find(id)->slot = s;
    }
  }
  // Both grids must go before the call below: place_unplaced returns at once under a fixed grid,
  // and with no stored grid the listed tiles, now without cells, lead to a full layout.
  fixed_grid.reset();
  grid.reset();
  place_unplaced(o);
  return true;
}

// Focus passes to the last tile in the list if the closed window held it. The grid is kept while
// tiles remain, so they keep their cells, and is dropped with the last one.
void Workspace::close_window(std::uint32_t id) {
  std::erase_if(tiles, [id](const Tile& t) { return t.id == id; });
  if (!tiles.empty()) {
    if (focus == id) focus = tiles.back().id;
    return;
  }
  grid.reset();
  if (focus == id) focus.reset();
}

void Workspace::set_custom_pos(std::uint32_t id, float yaw, float pitch) {
  Tile& t = find_or_create(id);
  t.custom_pos = Direction{yaw, pitch};
  // Releasing the slot number lets another window have it; the position itself still blocks slots
  // that it overlaps.
  t.slot.reset();
}

void Workspace::set_custom_size(std::uint32_t id, float width, float height) {
  find_or_create(id).custom_size = Size{width, height};
}

void Workspace::set_aspect_lock(std::uint32_t id, bool lock, float ratio) {
  Tile& t = find_or_create(id);
  // Zero, negative, NaN and infinite ratios clear the lock, even when `lock` is true.
  if (lock && ratio > 0.0f && std::isfinite(ratio))
    t.aspect_lock = ratio;
  else
    t.aspect_lock.reset();
}

// Works out the moves for an animation and records them in `centering`, but changes no tile;
// finish_center does that. A window already near the centre is sent to the place the centred one
// leaves.
std::vector<CenterMove> Workspace::begin_center(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) {
  const Direction from = base_tile_pos(id, ids, o);
  const Direction to = centre_position(ids.size(), o);

  std::optional<std::uint32_t> occupant;
  Direction occupant_from;
  if (!ids.empty()) {
    // A window counts as occupying the centre within 0.6 of a slot step sideways and 0.6 of a
    // window height vertically: 25.8 and 13.5 degrees for a monitor_fov of 40, an aspect of 0.5625
    // and curvature 1.
    const float tx = 0.6f * slot_step(o);
    const float ty = 0.6f * aspect(o) * o.monitor_fov * kPi / 180.0f;
    for (std::uint32_t other : ids) {
      if (other == id) continue;
      const Direction p = base_tile_pos(other, ids, o);
      if (std::fabs(p.yaw - to.yaw) < tx && std::fabs(p.pitch - to.pitch) < ty) {
        occupant = other;
        occupant_from = p;
        break;
      }
    }
  }

  Centering c;
  if (const Tile* t = find(id)) {
    c.saved_slot = t->slot;
    c.saved_cell = t->cell;
  }
  c.swap = occupant.has_value();
  c.other = occupant.value_or(0);
  c.from = from;
  c.to = to;
  c.id = id;
  c.flat = o.flat;
  centering = c;

  std::vector<CenterMove> moves{CenterMove{id, from, to}};
  if (occupant) moves.push_back(CenterMove{*occupant, occupant_from, from});
  return moves;
}

// Commits the recorded move. The record is cleared first, so a second call does nothing.
void Workspace::finish_center() {
  if (!centering) return;
  const Centering c = *centering;
  centering.reset();
  // The window may have been closed since begin_center. Creating it again keeps the unchecked find
  // calls below from dereferencing null.
  find_or_create(c.id);

  if (c.flat) {
    // In the automatic grid the two windows exchange cells, which keeps cells unique. The partner
    // is whichever tile holds the first cell now, not the occupant recorded earlier.
    if (c.saved_cell && grid && !fixed_grid) {
      const std::vector<std::size_t> order = tiling::fill_order(grid->rows, grid->cols);
      const std::size_t first = order.empty() ? 0 : order.front();
      for (Tile& t : tiles) {
        if (t.id != c.id && t.cell == first) {
          t.cell = *c.saved_cell;
          t.custom_pos.reset();
          break;
        }
      }
      Tile& t = *find(c.id);
      t.cell = first;
      t.custom_pos.reset();
      focus = c.id;
      return;
    }
    find(c.id)->custom_pos = c.to;
  } else {
    Tile& t = *find(c.id);
    // A custom position would win over slot 0 and keep the window away from the centre.
    t.custom_pos.reset();
    t.slot = 0;
  }

  if (c.swap) {
    Tile& other = find_or_create(c.other);
    // The displaced window takes over the vacated slot if there was one. Otherwise it gets the old
    // direction as a custom position and gives up its slot, since slot 0 now belongs to the
    // centred window.
    if (!c.flat && c.saved_slot) {
      other.slot = *c.saved_slot;
      other.custom_pos.reset();
    } else {
      other.slot.reset();
      other.custom_pos = c.from;
    }
  }
  focus = c.id;
}

// Snaps yaw and pitch independently to the nearest of the centre, another tile's position, one
// step to either side of it, or a multiple of the step. A value with no candidate within kReach is
// kept: with no other tiles, a yaw of 0.5 becomes 0.54 while 0.4 stays.
Direction Workspace::snap_tile_angle(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o, float yaw,
                                     float pitch) const {
  constexpr float kYawStep = 0.54f;
  constexpr float kPitchStep = 0.36f;
  constexpr float kReach = 0.09f;

  std::vector<float> yaws{0.0f};
  std::vector<float> pitches{0.0f};
  for (std::uint32_t other : ids) {
    if (other == id) continue;
    const Direction p = base_tile_pos(other, ids, o);
    yaws.insert(yaws.end(), {p.yaw, p.yaw + kYawStep, p.yaw - kYawStep});
    pitches.insert(pitches.end(), {p.pitch, p.pitch + kPitchStep, p.pitch - kPitchStep});
  }
  yaws.push_back(std::round(yaw / kYawStep) * kYawStep);
  pitches.push_back(std::round(pitch / kPitchStep) * kPitchStep);

  auto snap = [&](const std::vector<float>& candidates, float value) {
    // The first nearest candidate; a NaN distance loses against every number.
    std::size_t best = 0;
    float best_diff = std::fabs(candidates[0] - value);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const float diff = std::fabs(candidates[i] - value);
      if (diff < best_diff || (std::isnan(best_diff) && !std::isnan(diff))) {
        best = i;
        best_diff = diff;
      }
    }
    return best_diff < kReach ? candidates[best] : value;
  };
  return Direction{snap(yaws, yaw), snap(pitches, pitch)};
}

// Snaps a dropped window and then keeps it within the insets of the visible area. Snapping works
// on stored directions and the limits on view pixels, so the position is converted there and back.
void Workspace::snap_drop(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) {
  const Tile* t = find(id);
  if (t == nullptr || !t->custom_pos || !o.flat) return;
  const Direction snapped = snap_tile_angle(id, ids, o, t->custom_pos->yaw, t->custom_pos->pitch);
  const Size size = t->custom_size ? *t->custom_size : base_tile_size(id, ids, o);
  const float s = effective_scale();
  const float z = t->zoom.value_or(1.0f) * s;
  const float f = o.focal;
  float x = std::tan(snapped.yaw * s + offset_yaw) * f;
  float y = std::tan(snapped.pitch * s + offset_pitch) * f;

  const Insets in = tile_insets(id, o);
  // The limits apply to the window's centre. A view 1920 wide with a gap of 12 and a window 800
  // wide after zoom allows x from -548 to 548.
  const float lo_x = in.gap - o.view_width / 2.0f + size.width * z / 2.0f;
  const float hi_x = o.view_width / 2.0f - in.gap - size.width * z / 2.0f;
  const float lo_y = in.bottom - o.height / 2.0f + size.height * z / 2.0f;
  const float hi_y = o.height / 2.0f - in.top - size.height * z / 2.0f;
  // A window larger than the room makes the lower limit exceed the upper, a case in which
  // std::clamp is undefined.
  x = base::clamp_or_centre(x, lo_x, hi_x);
  y = base::clamp_or_centre(y, lo_y, hi_y);

  // Undoes scale and offset, because angular applies them again when the tile is shown.
  find(id)->custom_pos = Direction{(std::atan(x / f) - offset_yaw) / s, (std::atan(y / f) - offset_pitch) / s};
}

// Drops a window into a cell of the fixed grid and hands its previous position to the window found
// there. Without a previous position nothing is handed over, and a window already in the zone
// stays.
void Workspace::drop_in_zone(std::uint32_t id, std::size_t zone, std::optional<Direction> previous,
                             std::span<const std::uint32_t> ids, const Optics& o) {
  if (!o.flat || !fixed_grid) return;
  const auto cells = grid_cells(fixed_grid->rows, fixed_grid->cols, tile_insets(id, o), o);
  if (zone >= cells.size()) return;
  const Direction target{cells[zone].yaw, cells[zone].pitch};

  if (previous) {
    for (std::uint32_t other : ids) {
      if (other == id) continue;
      const Direction p = base_tile_pos(other, ids, o);
      // Positions are compared within 0.05 radians, just under three degrees, so an occupant
      // slightly off the cell's centre is still found.
      if (std::fabs(p.yaw - target.yaw) < 0.05f && std::fabs(p.pitch - target.pitch) < 0.05f) {
        find_or_create(other).custom_pos = *previous;
        break;
      }
    }
  }
  Tile& t = find_or_create(id);
  t.custom_pos = target;
  t.zoom.reset();
  t.custom_size.reset();
}

// Carries out one action on the workspace. The ids are copied in tile order before anything
// changes, and that order decides the cells of a layout.
void apply(Workspace& ws, const Action& action, const Optics& o) {
  std::vector<std::uint32_t> ids;
  ids.reserve(ws.tiles.size());
  for (const Tile& t : ws.tiles) ids.push_back(t.id);

  struct Visitor {
    Workspace& ws;
    const Optics& o;
    const std::vector<std::uint32_t>& ids;

    void operator()(const Open& a) const {
      if (Tile* t = ws.find(a.id)) {
        t->kind = a.kind;
      } else {
        Tile fresh;
        fresh.id = a.id;
        fresh.kind = a.kind;
        ws.tiles.push_back(fresh);
      }
      // Focus still names the previous window here, so choose_slot can favour its side. Setting it
      // first would point at the new tile, which has no yaw yet.
      ws.place_unplaced(o);
      ws.focus = a.id;
    }
    void operator()(const Close& a) const { ws.close_window(a.id); }
    void operator()(const Focus& a) const {
      if (ws.find(a.id) != nullptr) ws.focus = a.id;
    }
    void operator()(const Layout& a) const {
      if (!ws.tiles.empty()) {
        ws.apply_layout(a.rows, a.cols, ids, o);
        return;
      }
      // With no tiles the layout is just remembered for windows opened later, under the same rule
      // that a fixed grid needs flat optics.
      const bool fixed = a.rows != 0 && a.cols != 0;
      if (fixed && !o.flat) return;
      ws.scale = 1.0f;
      ws.offset_yaw = 0.0f;
      ws.offset_pitch = 0.0f;
      if (fixed) {
        ws.fixed_grid = FixedGrid{a.rows, a.cols};
      } else {
        ws.fixed_grid.reset();
        ws.grid.reset();
        ws.place_unplaced(o);
      }
    }
    void operator()(const Place& a) const {
      // Unknown ids are ignored here, whereas set_custom_pos would create a tile for them.
      if (Tile* t = ws.find(a.id)) {
        t->custom_pos = Direction{a.yaw, a.pitch};
        t->slot.reset();
      }
    }
    void operator()(const SnapDrop& a) const { ws.snap_drop(a.id, ids, o); }
    void operator()(const DropInZone& a) const {
      const Tile* t = ws.find(a.id);
      // Copied before the drop overwrites it, so that a displaced window can receive it.
      const std::optional<Direction> previous = t != nullptr ? t->custom_pos : std::nullopt;
      ws.drop_in_zone(a.id, a.zone, previous, ids, o);
    }
    void operator()(const Pan& a) const {
      ws.offset_yaw += a.yaw;
      ws.offset_pitch += a.pitch;
    }
    void operator()(const Zoom& a) const {
      // A stored scale of 0 counts as 1, since multiplying by it would lose the factor. At scale
      // 1.5 a factor of 1.5 gives 2.25, which is limited to 1.8.
      const float next = ws.scale == 0.0f ? a.factor : a.factor * ws.scale;
      ws.scale = base::clamp(next, 0.6f, 1.8f);
    }
    void operator()(const ResetView&) const {
      ws.scale = 1.0f;
      ws.offset_yaw = 0.0f;
      ws.offset_pitch = 0.0f;
    }
  };
  std::visit(Visitor{ws, o, ids}, action);
}

}  // namespace vorta::workspace
