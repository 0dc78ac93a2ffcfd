#pragma once
// The spatial workspace: virtual monitors and windows (tiles) placed around the wearer, measured in angles.
// Yaw grows to the wearer's right and pitch upward, (0, 0) is straight ahead; sizes are view pixels at zoom 1.
// Two layouts, chosen by Optics::flat: the space layout (ten slots in two rows of five around the wearer) and
// the flat layout (the cells of a grid over the view, see vorta::tiling).
//
// Everything here is a plain value and a pure operation on it: nothing fails, unknown ids fall back or create
// the tile, and the owner calls it from one thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vorta::workspace {

// The glasses' view as the renderer describes it.
struct Optics {
  float view_width = 0;   // W, the canvas width in pixels
  float focal = 0;        // F, focal length in view pixels
  float width = 0;        // w, the view width (the width the default zoom divides by)
  float height = 0;       // h, the view height in pixels
  float monitor_fov = 0;  // degrees across a monitor at its default zoom
  float curvature = 0;    // 1: tiles face the wearer, 0: tiles parallel to the straight-ahead plane
  float ui_scale = 0;     // u, the factor of every interface pixel metric
  bool flat = false;      // head tracking off, the view is one plain screen
};

// The view assumed by a slot choice made without optics (step 0.5501278 rad, monitor height 0.27999443 rad).
inline constexpr Optics kFallbackOptics{0.0f, 2000.0f, 0.0f, 0.0f, 28.52f, 1.0f, 0.0f, false};

struct Direction {
  float yaw = 0;
  float pitch = 0;
  bool operator==(const Direction&) const = default;
};

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size&) const = default;
};

struct Grid {
  std::size_t rows = 0;
  std::size_t cols = 0;
  bool operator==(const Grid&) const = default;
};

struct FixedGrid {
  std::uint8_t rows = 0;
  std::uint8_t cols = 0;
  bool operator==(const FixedGrid&) const = default;
};

// Insets a flat grid keeps from the view's edges, in view pixels.
struct Insets {
  float gap = 0;  // on each side of a cell
  float top = 0;
  float bottom = 0;
};

// What a tile shows, as far as the workspace cares. Other values are kept as given and read as none of these.
enum class TileKind : std::uint8_t {
  Implicit = 1,  // created by an operation that named an unknown id
  Window = 2,    // a window with its chrome band below it
  Monitor = 4,
};

struct Tile {
  std::optional<std::size_t> slot;      // space-layout slot 0..9; 10 when none was free (drawn as 9)
  std::optional<std::size_t> cell;      // index into the flat grid (row-major)
  std::optional<float> zoom;            // the tile's own scale; absent: the default zoom
  std::optional<float> aspect_lock;     // width / height kept by resizing; positive and finite
  std::optional<Direction> custom_pos;  // overrides slot and cell
  std::optional<Size> custom_size;      // view pixels at zoom 1; overrides the base size
  std::uint32_t id = 0;
  TileKind kind{};
  bool operator==(const Tile&) const = default;
};

// A centring waiting for Workspace::finish_center.
struct Centering {
  std::optional<std::size_t> saved_slot;
  std::optional<std::size_t> saved_cell;
  bool swap = false;        // another tile stood at the centre and takes the centred tile's place
  std::uint32_t other = 0;  // that tile (meaningful only with swap)
  Direction from;           // the centred tile's base position when centring began
  Direction to;             // the centre position
  std::uint32_t id = 0;
  bool flat = false;
  bool operator==(const Centering&) const = default;
};

// One move a centring shows, in base positions.
struct CenterMove {
  std::uint32_t id = 0;
  Direction from;
  Direction to;
  bool operator==(const CenterMove&) const = default;
};

// A tile as drawn: direction after the workspace scale and offset, angular width and height (radians).
struct Angular {
  float yaw = 0;
  float pitch = 0;
  float width = 0;
  float height = 0;
};

// Pixel metrics shared by every flat grid (u = ui_scale).
inline constexpr float kMinColumnWidth = 560.0f;  // view pixels, unscaled
inline constexpr float kMinRowHeight = 360.0f;
float gap(const Optics& o);           // 12 u
float top_inset(const Optics& o);     // 64 u + 12 u
float bottom_inset(const Optics& o);  // 70 u + 12 u
float window_band(const Optics& o);   // max(76 u, 0), added to the bottom inset of a kind-2 tile
float row_band(const Optics& o);      // 158 u between the two rows of the space layout
Insets plain_insets(const Optics& o);

// h / w, or 0.5625 when w <= 0.
float aspect(const Optics& o);
// Default zoom z0: 1 in the flat layout or without a view width, else the share of the view a monitor of
// monitor_fov degrees covers, within [0.2, 1].
float default_zoom(const Optics& o);

// Slot geometry of the space layout: slots 0..4 (and 5..9, the row above) at column offsets 0, +1, -1, +2,
// -2 steps; slots from 9 up stand where 9 stands.
float slot_step(const Optics& o);
float slot_yaw(std::size_t slot, const Optics& o);
float slot_pitch(std::size_t slot, const Optics& o);

struct Workspace {
  std::optional<Grid> grid;  // chosen by the last full flat layout
  std::optional<Centering> centering;
  std::vector<Tile> tiles;  // insertion order; lookups take the first tile with an id
  std::optional<std::uint32_t> focus;
  float scale = 1.0f;       // zoom of the whole workspace; a stored 0 reads as 1
  float offset_yaw = 0.0f;  // pan of the whole workspace, radians
  float offset_pitch = 0.0f;
  std::optional<FixedGrid> fixed_grid;  // forced by an explicit layout request

  bool operator==(const Workspace&) const = default;

  const Tile* find(std::uint32_t id) const;
  Tile* find(std::uint32_t id);
  // The first tile with the id, or a new kind-1 tile appended with a slot chosen without optics.
  Tile& find_or_create(std::uint32_t id);

  float effective_scale() const { return scale == 0.0f ? 1.0f : scale; }
  // The plain insets, with the window band below a kind-2 tile.
  Insets tile_insets(std::uint32_t id, const Optics& o) const;
  // Grid for n tiles: the fixed grid, else the chosen grid, else as many columns of 560 px as fit.
  Grid grid_dims(std::size_t n, const Optics& o) const;
  // Where a centred tile goes when there are n tiles.
  Direction centre_position(std::size_t n, const Optics& o) const;
  // Which free slot a new tile gets. With optics, slots whose default-size rectangle overlaps a tile not in
  // skip are not free either. 10 when no slot is free.
  std::size_t choose_slot(const std::optional<Optics>& o, std::span<const std::uint32_t> skip) const;

  // Position before the workspace scale and offset.
  Direction base_tile_pos(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const;
  // Size of a tile without a custom size, view pixels at zoom 1.
  Size base_tile_size(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const;
  Angular angular(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o) const;

  // Gives every tile without a place one (a slot, or a cell of a flat grid, relaying it out when needed).
  void place_unplaced(const Optics& o);
  // A fixed grid (rows and cols non-zero, flat layout only) or an automatic layout; false when refused.
  bool apply_layout(std::uint8_t rows, std::uint8_t cols, std::span<const std::uint32_t> ids, const Optics& o);
  void close_window(std::uint32_t id);

  void set_custom_pos(std::uint32_t id, float yaw, float pitch);
  void set_custom_size(std::uint32_t id, float width, float height);
  void set_aspect_lock(std::uint32_t id, bool lock, float ratio);

  // Centring in two steps: begin answers the moves to show and records them; finish commits them.
  std::vector<CenterMove> begin_center(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o);
  void finish_center();
  // Lines (yaw, pitch) up with other tiles or the 0.54 x 0.36 rad grid when within 0.09 rad.
  Direction snap_tile_angle(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o, float yaw,
                            float pitch) const;
  // Flat layout: snaps a dropped tile's custom position and keeps the tile inside the view.
  void snap_drop(std::uint32_t id, std::span<const std::uint32_t> ids, const Optics& o);
  // Flat layout with a fixed grid: moves the tile onto cell `zone`; the occupant takes `previous`.
  void drop_in_zone(std::uint32_t id, std::size_t zone, std::optional<Direction> previous,
                    std::span<const std::uint32_t> ids, const Optics& o);
};

// Discrete commands on the workspace; the variant index is the action's number.
struct Open {
  TileKind kind{};
  std::uint32_t id = 0;
};
struct Close {
  std::uint32_t id = 0;
};
struct Focus {
  std::uint32_t id = 0;
};
struct Layout {
  std::uint8_t rows = 0;
  std::uint8_t cols = 0;
};
struct Place {
  std::uint32_t id = 0;
  float yaw = 0;
  float pitch = 0;
};
struct SnapDrop {
  std::uint32_t id = 0;
};
struct DropInZone {
  std::uint32_t id = 0;
  std::size_t zone = 0;
};
struct Pan {
  float yaw = 0;
  float pitch = 0;
};
struct Zoom {
  float factor = 0;
};
struct ResetView {};

using Action = std::variant<Open, Close, Focus, Layout, Place, SnapDrop, DropInZone, Pan, Zoom, ResetView>;

void apply(Workspace& ws, const Action& action, const Optics& o);

}  // namespace vorta::workspace
