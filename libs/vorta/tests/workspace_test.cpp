#include "vorta/workspace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "vorta/testing/optics.hpp"
#include "vorta/tiling.hpp"

namespace {

using namespace vorta::workspace;
using vorta::testing::flat_optics;
using vorta::testing::space_optics;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float deg(float radians) { return radians * 180.0f / std::numbers::pi_v<float>; }

std::vector<std::uint32_t> ids_of(const Workspace& ws) {
  std::vector<std::uint32_t> ids;
  for (const Tile& t : ws.tiles) ids.push_back(t.id);
  return ids;
}

Tile tile(std::uint32_t id, std::optional<std::size_t> slot = std::nullopt) {
  Tile t;
  t.id = id;
  t.kind = TileKind::Monitor;
  t.slot = slot;
  return t;
}

std::vector<std::optional<std::size_t>> slots(const Workspace& ws) {
  std::vector<std::optional<std::size_t>> out;
  for (const Tile& t : ws.tiles) out.push_back(t.slot);
  return out;
}

std::vector<std::optional<std::size_t>> cells(const Workspace& ws) {
  std::vector<std::optional<std::size_t>> out;
  for (const Tile& t : ws.tiles) out.push_back(t.cell);
  return out;
}

TEST(WorkspaceMetrics, InsetsBandsAndSlotGeometry) {
  const Optics flat = flat_optics();
  EXPECT_EQ(gap(flat), 12.0f);
  EXPECT_EQ(top_inset(flat), 76.0f);
  EXPECT_EQ(bottom_inset(flat), 82.0f);
  EXPECT_EQ(window_band(flat), 76.0f);
  EXPECT_EQ(row_band(flat), 158.0f);

  Workspace ws;
  Tile window = tile(7);
  window.kind = TileKind::Window;
  ws.tiles = {tile(1), window};
  EXPECT_EQ(ws.tile_insets(1, flat).bottom, 82.0f);
  EXPECT_EQ(ws.tile_insets(7, flat).bottom, 158.0f);
  EXPECT_EQ(ws.tile_insets(99, flat).bottom, 82.0f);

  const Optics space = space_optics();
  EXPECT_NEAR(deg(slot_step(space)), 46.59f, 1e-3f);
  EXPECT_NEAR(deg(slot_pitch(5, space)), 34.72f, 5e-3f);
  EXPECT_EQ(slot_pitch(4, space), 0.0f);
  const float yaws[] = {0, 1, -1, 2, -2};
  for (std::size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(slot_yaw(s, space), yaws[s] * slot_step(space)) << s;
    EXPECT_EQ(slot_yaw(s + 5, space), slot_yaw(s, space)) << s;
  }
  EXPECT_EQ(slot_yaw(10, space), slot_yaw(9, space));
  EXPECT_EQ(slot_pitch(10, space), slot_pitch(9, space));

  // Without optics: the fallback view.
  EXPECT_NEAR(slot_step(kFallbackOptics), 0.5501278f, 1e-6f);
  EXPECT_NEAR(aspect(kFallbackOptics) * 28.52f * std::numbers::pi_v<float> / 180.0f, 0.27999443f, 1e-6f);

  EXPECT_NEAR(default_zoom(space), std::tan(43.59f * std::numbers::pi_v<float> / 360.0f) * 4000.0f / 1920.0f, 1e-6f);
  EXPECT_EQ(default_zoom(flat), 1.0f);
  EXPECT_EQ(default_zoom(Optics{1920, 100, 1920, 1080, 43.59f, 1, 1, 0}), 0.2f);
  EXPECT_EQ(default_zoom(Optics{1920, 100000, 1920, 1080, 43.59f, 1, 1, 0}), 1.0f);
}

// Opens eleven tiles one after another; with keep_first_focused the focus goes back to the first tile after
// each open, as the renderer does when it adds a monitor.
Workspace open_eleven(bool keep_first_focused) {
  Workspace ws;
  const Optics o = space_optics();
  for (std::uint32_t id = 1; id <= 11; ++id) {
    apply(ws, Open{TileKind::Monitor, id}, o);
    if (keep_first_focused) apply(ws, Focus{1}, o);
  }
  return ws;
}

TEST(SlotChoice, ElevenTilesFillOutwardByDistance) {
  using S = std::optional<std::size_t>;
  const Workspace still = open_eleven(true);
  EXPECT_EQ(slots(still), (std::vector<S>{0, 1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
  const Workspace following = open_eleven(false);
  EXPECT_EQ(slots(following), (std::vector<S>{0, 1, 2, 5, 6, 7, 4, 3, 8, 9, 10}));

  // The eleventh tile found no free slot and stands where slot 9 stands.
  const Optics o = space_optics();
  const auto ids = ids_of(still);
  EXPECT_EQ(still.base_tile_pos(11, ids, o), still.base_tile_pos(10, ids, o));  // tile 10 took slot 9
  EXPECT_EQ(still.base_tile_pos(11, ids, o), (Direction{slot_yaw(9, o), slot_pitch(9, o)}));
}

TEST(SlotChoice, TiesGoToThePreferredSide) {
  struct Case {
    const char* what;
    std::vector<std::size_t> occupied;
    std::optional<std::uint32_t> focus;  // id = slot + 100
    std::size_t expected;
  };
  const Case cases[] = {
      {"focus left of centre", {0, 4}, 104, 2},
      {"focus ahead, more free on the right", {0, 4}, 100, 1},  // R = 1 3 5 6 8, L = 2 7 9
      {"focus right of centre, mirrored", {0, 3}, 103, 1},
      {"focus ahead, more free on the left", {0, 3, 5}, 100, 2},
      {"focus ahead, even count", {0, 5}, 100, 1},
      {"no focus, more free on the left", {0, 3, 5}, std::nullopt, 2},
      {"focus on an unknown id counts", {0, 3, 5}, 555, 2},
  };
  for (const auto& c : cases) {
    Workspace ws;
    for (std::size_t s : c.occupied) ws.tiles.push_back(tile(static_cast<std::uint32_t>(s + 100), s));
    ws.focus = c.focus;
    EXPECT_EQ(ws.choose_slot(space_optics(), {}), c.expected) << c.what;
    EXPECT_EQ(ws.choose_slot(std::nullopt, {}), c.expected) << c.what << " (no optics)";
  }

  // A focus with a custom position left of centre prefers the left slot of a tie.
  Workspace ws;
  ws.tiles = {tile(1, 0), tile(2)};
  ws.tiles[1].custom_pos = Direction{-0.3f, 1.3f};
  ws.focus = 2;
  EXPECT_EQ(ws.choose_slot(space_optics(), {}), 2u);
  ws.tiles[1].custom_pos = Direction{0.3f, 1.3f};
  EXPECT_EQ(ws.choose_slot(space_optics(), {}), 1u);
}

TEST(SlotChoice, SkipsSlotsWhereATileMovedByHandWouldOverlap) {
  const Optics o = space_optics();
  // Half angle of a default-size monitor; two overlap when their centres are closer than 1.85 of it.
  const float hw = std::atan(default_zoom(o) * 1920.0f / 2.0f / 2000.0f);
  struct Case {
    float moved_yaw;
    std::size_t expected;
  };
  const Case cases[] = {
      {slot_yaw(1, o) - 1.84f * hw, 2},  // overlaps slot 1 by more than the margin
      {slot_yaw(1, o) - 1.86f * hw, 1},  // within the 15 % margin: slot 1 is still free
      {slot_yaw(1, o), 2},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.tiles = {tile(1, 0), tile(2)};
    ws.tiles[1].custom_pos = Direction{c.moved_yaw, 0};
    ws.focus = 1;
    EXPECT_EQ(ws.choose_slot(o, {}), c.expected) << c.moved_yaw;
    EXPECT_EQ(ws.choose_slot(std::nullopt, {}), 1u) << "no optics, no collision test";
    // A tile in the skip list does not block.
    const std::uint32_t skip[] = {2};
    EXPECT_EQ(ws.choose_slot(o, skip), 1u);
  }
}

TEST(PlaceUnplaced, SpaceLayoutPlacesInListOrderAndKeepsCustomPositions) {
  Workspace ws;
  ws.tiles = {tile(1), tile(2), tile(3), tile(4)};
  ws.tiles[2].custom_pos = Direction{2.6f, 1.2f};  // far from every slot
  ws.place_unplaced(space_optics());
  // Tiles still waiting (standing at slot 0 for now) do not block; the custom one keeps its place.
  using S = std::optional<std::size_t>;
  EXPECT_EQ(slots(ws), (std::vector<S>{0, 1, std::nullopt, 2}));
  EXPECT_EQ(ws.tiles[2].custom_pos, (Direction{2.6f, 1.2f}));
}

TEST(FlatLayout, ThreeTilesFillOneRowFromTheMiddle) {
  const Optics o = flat_optics();
  Workspace ws;
  for (std::uint32_t id : {1u, 2u, 3u}) apply(ws, Open{TileKind::Monitor, id}, o);
  EXPECT_EQ(ws.grid, (Grid{1, 3}));
  using C = std::optional<std::size_t>;
  EXPECT_EQ(cells(ws), (std::vector<C>{1, 2, 0}));

  const auto ids = ids_of(ws);
  const auto grid = vorta::tiling::flat_grid(1, 3, 12, 76, 82, 1920, 1080, 1000, 1920);
  EXPECT_EQ(ws.base_tile_pos(1, ids, o), (Direction{0, grid[1].pitch}));
  EXPECT_EQ(ws.base_tile_pos(2, ids, o), (Direction{grid[2].yaw, grid[2].pitch}));
  EXPECT_EQ(ws.base_tile_pos(3, ids, o), (Direction{grid[0].yaw, grid[0].pitch}));
  EXPECT_EQ(ws.base_tile_size(1, ids, o), (Size{616, 922}));
  EXPECT_EQ(ws.centre_position(3, o), ws.base_tile_pos(1, ids, o));
}

TEST(FlatLayout, ListPathBeforeAnyGridGoesOutwardFromTheMiddle) {
  const Optics o = flat_optics();
  Workspace ws;
  for (std::uint32_t id : {10u, 20u, 30u}) ws.find_or_create(id);
  ASSERT_FALSE(ws.grid);
  const std::uint32_t ids[] = {10, 20, 30};
  const auto grid = vorta::tiling::flat_grid(1, 3, 12, 76, 82, 1920, 1080, 1000, 1920);
  EXPECT_EQ(ws.base_tile_pos(10, ids, o).yaw, grid[1].yaw);
  EXPECT_EQ(ws.base_tile_pos(20, ids, o).yaw, grid[2].yaw);
  EXPECT_EQ(ws.base_tile_pos(30, ids, o).yaw, grid[0].yaw);
  // An id that is not listed takes the first place.
  EXPECT_EQ(ws.base_tile_pos(99, ids, o).yaw, grid[1].yaw);
}

TEST(FlatLayout, RelayoutKeepsTheOrderOfReading) {
  const Optics o = flat_optics();
  Workspace ws;
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) apply(ws, Open{TileKind::Monitor, id}, o);
  // Rows fit: floor((1080 - 76 - 82 + 24) / 384) = 2; four tiles need 2 rows of 3.
  EXPECT_EQ(ws.grid, (Grid{2, 3}));
  using C = std::optional<std::size_t>;
  EXPECT_EQ(cells(ws), (std::vector<C>{1, 2, 0, 4}));

  // A tile without a cell fills the next free cell in fill order without a relayout.
  ws.tiles[3].cell.reset();
  ws.tiles.push_back(tile(5));
  ws.tiles[1].cell = 5;  // 5 is free; 2 is now free too
  ws.place_unplaced(o);
  EXPECT_EQ(ws.grid, (Grid{2, 3}));
  EXPECT_EQ(cells(ws), (std::vector<C>{1, 5, 0, 2, 4}));

  // Two tiles on one cell force a full layout. Ranked by the old fill order [1 2 0 4 5 3] (ties in list
  // order): tile 1 and tile 5 (cell 1), tile 4 (cell 2), tile 3 (cell 0), tile 2 (cell 5); they take the
  // new order's cells 1, 2, 0, 4, 5 in that sequence.
  ws.tiles[4].cell = 1;
  ws.place_unplaced(o);
  EXPECT_EQ(ws.grid, (Grid{2, 3}));
  EXPECT_EQ(cells(ws), (std::vector<C>{1, 5, 4, 0, 2}));
}

TEST(FlatLayout, CustomPlacementsForceAFullLayoutUnlessAGridIsFixed) {
  const Optics o = flat_optics();
  Workspace ws;
  for (std::uint32_t id : {1u, 2u}) apply(ws, Open{TileKind::Monitor, id}, o);
  ws.tiles[0].custom_pos = Direction{0.3f, 0.1f};
  ws.tiles[1].zoom = 1.5f;
  ws.tiles[1].custom_size = Size{800, 600};
  ws.place_unplaced(o);
  EXPECT_FALSE(ws.tiles[0].custom_pos);
  EXPECT_FALSE(ws.tiles[1].zoom);
  EXPECT_FALSE(ws.tiles[1].custom_size);
  EXPECT_EQ(ws.tiles[0].cell, 0u);
  EXPECT_EQ(ws.tiles[1].cell, 1u);

  ws.fixed_grid = FixedGrid{1, 2};
  ws.tiles[0].custom_pos = Direction{0.3f, 0.1f};
  const Workspace before = ws;
  ws.place_unplaced(o);
  EXPECT_EQ(ws, before);

  // Beyond what fits, tiles go without a cell and fall back to the list path.
  Workspace many;
  const Optics narrow{1000, 1000, 1000, 500, 39.1f, 1, 1, 1};  // 1 column, 1 row fits
  for (std::uint32_t id : {1u, 2u, 3u}) apply(many, Open{TileKind::Monitor, id}, narrow);
  EXPECT_EQ(many.grid, (Grid{1, 1}));
  EXPECT_EQ(many.tiles[0].cell, 0u);
  EXPECT_FALSE(many.tiles[1].cell);
  EXPECT_FALSE(many.tiles[2].cell);

  // Closing the last tile clears the grid; placing with no tiles does too.
  Workspace empty;
  empty.grid = Grid{1, 1};
  empty.place_unplaced(o);
  EXPECT_FALSE(empty.grid);
}

TEST(ApplyLayout, FixedGridsOnlyInTheFlatLayoutAndOnlyWhenTheIdsFit) {
  Workspace ws;
  ws.scale = 1.4f;
  ws.offset_yaw = 0.2f;
  ws.offset_pitch = -0.1f;
  ws.tiles = {tile(1, 0), tile(2, 1)};
  const Workspace before = ws;
  const std::uint32_t five[] = {1, 2, 3, 4, 5};

  EXPECT_FALSE(ws.apply_layout(2, 2, five, space_optics()));
  EXPECT_EQ(ws, before);

  EXPECT_FALSE(ws.apply_layout(2, 2, five, flat_optics()));
  EXPECT_EQ(ws.scale, 1.0f);
  EXPECT_EQ(ws.offset_yaw, 0.0f);
  EXPECT_EQ(ws.offset_pitch, 0.0f);
  EXPECT_FALSE(ws.fixed_grid);
  EXPECT_EQ(ws.tiles, before.tiles);

  const Optics o = flat_optics();
  ws.tiles[0].zoom = 1.3f;
  ws.tiles[0].kind = TileKind::Window;
  const std::uint32_t three[] = {1, 2, 3};
  EXPECT_TRUE(ws.apply_layout(2, 2, three, o));
  EXPECT_EQ(ws.fixed_grid, (FixedGrid{2, 2}));
  ASSERT_EQ(ws.tiles.size(), 3u);  // id 3 was created
  for (std::size_t i = 0; i < 3; ++i) {
    const Insets in = ws.tile_insets(three[i], o);
    const auto grid = vorta::tiling::flat_grid(2, 2, in.gap, in.top, in.bottom, 1920, 1080, 1000, 1920);
    EXPECT_EQ(ws.tiles[i].custom_pos, (Direction{grid[i].yaw, grid[i].pitch})) << i;
    EXPECT_FALSE(ws.tiles[i].zoom);
  }
  // The window's band moves its cell up relative to the others' cells.
  EXPECT_GT(ws.tiles[0].custom_pos->pitch, ws.tiles[1].custom_pos->pitch);

  // An automatic request clears the fixed grid and custom positions and places everything again.
  EXPECT_TRUE(ws.apply_layout(0, 0, three, o));
  EXPECT_FALSE(ws.fixed_grid);
  EXPECT_EQ(ws.grid, (Grid{1, 3}));
  for (const Tile& t : ws.tiles) EXPECT_FALSE(t.custom_pos);
  using C = std::optional<std::size_t>;
  EXPECT_EQ(cells(ws), (std::vector<C>{1, 2, 0}));
}

TEST(ApplyLayout, AutomaticInTheSpaceLayoutGivesSlotsBack) {
  const Optics o = space_optics();
  Workspace ws;
  for (std::uint32_t id : {1u, 2u}) apply(ws, Open{TileKind::Monitor, id}, o);
  ws.set_custom_pos(2, 1.2f, 0.4f);
  ASSERT_FALSE(ws.tiles[1].slot);
  const std::uint32_t ids[] = {1, 2};
  EXPECT_TRUE(ws.apply_layout(0, 0, ids, o));
  EXPECT_FALSE(ws.tiles[1].custom_pos);
  EXPECT_EQ(ws.tiles[0].slot, 0u);
  EXPECT_EQ(ws.tiles[1].slot, 1u);
}

TEST(Setters, FindOrCreateAndAspectLock) {
  Workspace ws;
  ws.set_custom_size(5, 800, 450);
  ASSERT_EQ(ws.tiles.size(), 1u);
  EXPECT_EQ(ws.tiles[0].kind, TileKind::Implicit);
  EXPECT_EQ(ws.tiles[0].slot, 0u);  // a created tile takes a slot chosen without optics
  EXPECT_EQ(ws.tiles[0].custom_size, (Size{800, 450}));

  ws.set_custom_pos(6, 0.4f, 0.2f);
  ASSERT_EQ(ws.tiles.size(), 2u);
  EXPECT_EQ(ws.tiles[1].custom_pos, (Direction{0.4f, 0.2f}));
  EXPECT_FALSE(ws.tiles[1].slot);  // created at slot 1, then moved by hand

  struct Case {
    bool lock;
    float ratio;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {true, 16.0f / 9.0f, 16.0f / 9.0f}, {true, 0.0f, std::nullopt}, {true, -1.0f, std::nullopt},
      {true, kInf, std::nullopt},         {true, kNaN, std::nullopt}, {false, 1.5f, std::nullopt},
  };
  for (const auto& c : cases) {
    ws.tiles[0].aspect_lock = 2.0f;
    ws.set_aspect_lock(5, c.lock, c.ratio);
    EXPECT_EQ(ws.tiles[0].aspect_lock, c.expected) << c.lock << " " << c.ratio;
  }
  EXPECT_EQ(ws.tiles.size(), 2u);
}

TEST(CloseWindow, FocusMovesToTheLastTileAndTheLastCloseClearsEverything) {
  Workspace ws;
  ws.tiles = {tile(1, 0), tile(2, 1), tile(3, 2)};
  ws.grid = Grid{1, 3};
  ws.focus = 1;
  ws.close_window(1);
  EXPECT_EQ(ws.focus, 3u);
  ws.close_window(2);
  EXPECT_EQ(ws.focus, 3u);
  EXPECT_EQ(ws.grid, (Grid{1, 3}));
  ws.close_window(3);
  EXPECT_TRUE(ws.tiles.empty());
  EXPECT_FALSE(ws.focus);
  EXPECT_FALSE(ws.grid);
}

TEST(Angular, ScaleOffsetAndZoom) {
  const Optics o = space_optics();
  Workspace ws;
  ws.tiles = {tile(1, 1), tile(2, 0)};
  ws.tiles[1].zoom = 0.5f;
  ws.tiles[1].custom_size = Size{1000, 500};
  ws.scale = 2.0f;
  ws.offset_yaw = 0.1f;
  const auto ids = ids_of(ws);
  const Angular a = ws.angular(1, ids, o);
  EXPECT_EQ(a.yaw, 0.1f + slot_yaw(1, o) * 2.0f);
  EXPECT_EQ(a.pitch, 0.0f);
  const float z = default_zoom(o) * 2.0f;
  EXPECT_FLOAT_EQ(a.width, 2.0f * std::atan(z * 1920.0f / 2.0f / 2000.0f));
  EXPECT_FLOAT_EQ(a.height, 2.0f * std::atan(z * 1080.0f / 2.0f / 2000.0f));
  const Angular b = ws.angular(2, ids, o);
  EXPECT_FLOAT_EQ(b.width, 2.0f * std::atan(1.0f * 1000.0f / 2.0f / 2000.0f));
  EXPECT_FLOAT_EQ(b.height, 2.0f * std::atan(1.0f * 500.0f / 2.0f / 2000.0f));
  // A stored scale of 0 reads as 1.
  ws.scale = 0.0f;
  EXPECT_EQ(ws.angular(1, ids, o).yaw, 0.1f + slot_yaw(1, o));
}

TEST(Centring, SwapsWithTheTileAtTheCentre) {
  const Optics o = space_optics();
  Workspace ws;
  ws.tiles = {tile(1, 3), tile(2, 0)};
  const auto ids = ids_of(ws);
  const Direction slot3{slot_yaw(3, o), 0};
  const auto moves = ws.begin_center(1, ids, o);
  EXPECT_EQ(moves, (std::vector<CenterMove>{{1, slot3, {0, 0}}, {2, {0, 0}, slot3}}));
  ASSERT_TRUE(ws.centering);
  EXPECT_TRUE(ws.centering->swap);
  EXPECT_EQ(ws.tiles[0].slot, 3u);  // nothing moves before finish_center

  ws.finish_center();
  EXPECT_FALSE(ws.centering);
  EXPECT_EQ(ws.tiles[0].slot, 0u);
  EXPECT_EQ(ws.tiles[1].slot, 3u);
  EXPECT_FALSE(ws.tiles[1].custom_pos);
  EXPECT_EQ(ws.focus, 1u);

  // Centring the tile already at the centre finds no occupant.
  EXPECT_EQ(ws.begin_center(1, ids, o).size(), 1u);
  EXPECT_FALSE(ws.centering->swap);

  // A finish with nothing pending changes nothing.
  ws.finish_center();
  const Workspace after = ws;
  ws.finish_center();
  EXPECT_EQ(ws, after);
}

TEST(Centring, MovedTileSwapsWithACustomPositionAndNewIdsAreCreated) {
  const Optics o = space_optics();
  Workspace ws;
  ws.tiles = {tile(1), tile(2, 0)};
  ws.tiles[0].custom_pos = Direction{0.9f, 0.3f};
  const auto ids = ids_of(ws);
  ASSERT_EQ(ws.begin_center(1, ids, o).size(), 2u);
  ws.finish_center();
  EXPECT_EQ(ws.tiles[0].slot, 0u);
  EXPECT_FALSE(ws.tiles[0].custom_pos);
  // The centred tile had no slot, so the occupant takes its old position instead.
  EXPECT_FALSE(ws.tiles[1].slot);
  EXPECT_EQ(ws.tiles[1].custom_pos, (Direction{0.9f, 0.3f}));

  // An unknown id is created when the centring is committed.
  const std::uint32_t more[] = {1, 2, 9};
  ws.begin_center(9, more, o);
  EXPECT_FALSE(ws.centering->saved_slot);
  ws.finish_center();
  ASSERT_TRUE(ws.find(9));
  EXPECT_EQ(ws.find(9)->slot, 0u);
  EXPECT_EQ(ws.focus, 9u);
}

TEST(Centring, FlatLayoutTradesCells) {
  const Optics o = flat_optics();
  Workspace ws;
  for (std::uint32_t id : {1u, 2u, 3u}) apply(ws, Open{TileKind::Monitor, id}, o);
  using C = std::optional<std::size_t>;
  ASSERT_EQ(cells(ws), (std::vector<C>{1, 2, 0}));
  const auto ids = ids_of(ws);
  const auto moves = ws.begin_center(3, ids, o);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].id, 1u);
  EXPECT_EQ(moves[0].to, ws.base_tile_pos(1, ids, o));
  ws.finish_center();
  EXPECT_EQ(cells(ws), (std::vector<C>{0, 2, 1}));
  EXPECT_EQ(ws.focus, 3u);

  // With a fixed grid the centred tile takes the centre position as its custom position instead.
  Workspace fixed;
  const std::uint32_t two[] = {1, 2};
  fixed.apply_layout(1, 2, two, o);
  fixed.begin_center(2, two, o);
  const Direction from = fixed.centering->from;
  const Direction to = fixed.centering->to;
  ASSERT_TRUE(fixed.centering->swap);
  fixed.finish_center();
  EXPECT_EQ(fixed.find(2)->custom_pos, to);
  EXPECT_EQ(fixed.find(1)->custom_pos, from);
  EXPECT_FALSE(fixed.find(1)->slot);
}

TEST(SnapTileAngle, LinesUpWithNeighboursAndTheCoarseGrid) {
  const Optics o = space_optics();
  Workspace ws;
  ws.tiles = {tile(1), tile(2)};
  ws.tiles[1].custom_pos = Direction{0.2f, -0.5f};
  const std::uint32_t ids[] = {1, 2};
  struct Case {
    float yaw, pitch;
    Direction expected;
  };
  const Case cases[] = {
      {0.25f, 0.0f, {0.2f, 0.0f}},  // the neighbour's yaw
      {0.3f, 0.0f, {0.3f, 0.0f}},   // nearest is 0.1 away: stays
      {0.70f, -0.2f, {0.2f + 0.54f, -0.5f + 0.36f}},
      {-0.3f, -0.9f, {-0.34f, -0.86f}},  // 0.2 - 0.54 and -0.5 - 0.36
      {kNaN, 0.05f, {kNaN, 0.0f}},
  };
  for (const auto& c : cases) {
    const Direction d = ws.snap_tile_angle(1, ids, o, c.yaw, c.pitch);
    if (std::isnan(c.expected.yaw)) {
      EXPECT_TRUE(std::isnan(d.yaw));
    } else {
      EXPECT_FLOAT_EQ(d.yaw, c.expected.yaw) << c.yaw;
    }
    EXPECT_FLOAT_EQ(d.pitch, c.expected.pitch) << c.pitch;
  }
  // Alone: the 0.54 x 0.36 grid around straight ahead.
  const std::uint32_t alone[] = {1};
  EXPECT_EQ(ws.snap_tile_angle(1, alone, o, 0.50f, 0.30f), (Direction{0.54f, 0.36f}));
  EXPECT_EQ(ws.snap_tile_angle(1, alone, o, -0.62f, 0.05f), (Direction{-0.54f, 0.0f}));
}

TEST(SnapDrop, KeepsATileInsideTheFlatView) {
  const Optics o = flat_optics();
  const std::uint32_t ids[] = {1};
  auto dropped = [&](Size size, Direction at, TileKind kind = TileKind::Monitor) {
    Workspace ws;
    ws.tiles = {tile(1)};
    ws.tiles[0].kind = kind;
    ws.tiles[0].custom_size = size;
    ws.tiles[0].custom_pos = at;
    ws.snap_drop(1, ids, o);
    return *ws.tiles[0].custom_pos;
  };
  auto at = [](float x, float y) { return Direction{std::atan(x / 1000.0f), std::atan(y / 1000.0f)}; };

  // Half outside on the right: the right edge keeps the 12 px gap. Vertically free: stays (no snap at 0.2).
  Direction d = dropped({400, 300}, at(900, 200));
  EXPECT_NEAR(std::tan(d.yaw) * 1000.0f, 960.0f - 12.0f - 200.0f, 1e-3f);
  EXPECT_NEAR(std::tan(d.pitch) * 1000.0f, 200.0f, 1e-3f);
  // Below the view: the bottom edge keeps the 82 px inset, or 158 px for a window with its band.
  d = dropped({400, 300}, at(-150, -700));
  EXPECT_NEAR(std::tan(d.pitch) * 1000.0f, 82.0f - 540.0f + 150.0f, 1e-3f);
  d = dropped({400, 300}, at(-150, -700), TileKind::Window);
  EXPECT_NEAR(std::tan(d.pitch) * 1000.0f, 158.0f - 540.0f + 150.0f, 1e-3f);
  // Above: the top inset.
  d = dropped({400, 300}, at(-150, 700));
  EXPECT_NEAR(std::tan(d.pitch) * 1000.0f, 540.0f - 76.0f - 150.0f, 1e-3f);
  // Wider than the room between the gaps: centred.
  d = dropped({2000, 300}, at(-300, 200));
  EXPECT_EQ(d.yaw, 0.0f);

  // Scale and pan: the tile as drawn stops at the gap.
  Workspace ws;
  ws.tiles = {tile(1)};
  ws.tiles[0].custom_size = Size{400, 300};
  ws.tiles[0].custom_pos = Direction{1.4f, 0.2f};
  ws.scale = 0.5f;
  ws.offset_yaw = 0.1f;
  ws.snap_drop(1, ids, o);
  const float shown = ws.tiles[0].custom_pos->yaw * 0.5f + 0.1f;
  EXPECT_NEAR(std::tan(shown) * 1000.0f, 960.0f - 12.0f - 100.0f, 1e-2f);
}

TEST(SnapDrop, NothingInTheSpaceLayoutOrWithoutACustomPosition) {
  const std::uint32_t ids[] = {1};
  Workspace ws;
  ws.tiles = {tile(1, 0)};
  ws.tiles[0].custom_size = Size{400, 300};
  ws.snap_drop(1, ids, flat_optics());
  EXPECT_FALSE(ws.tiles[0].custom_pos);
  ws.tiles[0].custom_pos = Direction{1.4f, 0.0f};
  const Workspace before = ws;
  ws.snap_drop(1, ids, space_optics());
  ws.snap_drop(7, ids, flat_optics());
  EXPECT_EQ(ws, before);
}

TEST(DropInZone, TradesPlacesOnlyWithAPreviousPosition) {
  const Optics o = flat_optics();
  auto fixed_three = [&] {
    Workspace ws;
    const std::uint32_t ids[] = {1, 2, 3};
    EXPECT_TRUE(ws.apply_layout(1, 3, ids, o));
    return ws;
  };
  const std::uint32_t ids[] = {1, 2, 3};

  Workspace ws = fixed_three();
  const Direction cell0 = *ws.tiles[0].custom_pos;
  const Direction cell2 = *ws.tiles[2].custom_pos;
  ws.tiles[0].zoom = 1.2f;
  ws.drop_in_zone(1, 2, cell0, ids, o);
  EXPECT_EQ(ws.tiles[0].custom_pos, cell2);
  EXPECT_FALSE(ws.tiles[0].zoom);
  EXPECT_EQ(ws.tiles[2].custom_pos, cell0);

  ws = fixed_three();
  ws.drop_in_zone(1, 2, std::nullopt, ids, o);
  EXPECT_EQ(ws.tiles[0].custom_pos, cell2);
  EXPECT_EQ(ws.tiles[2].custom_pos, cell2);  // both share the cell

  // Through the action the previous position is the tile's own custom position.
  ws = fixed_three();
  apply(ws, DropInZone{1, 2}, o);
  EXPECT_EQ(ws.tiles[0].custom_pos, cell2);
  EXPECT_EQ(ws.tiles[2].custom_pos, cell0);

  // A zone beyond the grid, the space layout or no fixed grid: nothing.
  ws = fixed_three();
  const Workspace before = ws;
  ws.drop_in_zone(1, 3, cell0, ids, o);
  ws.drop_in_zone(1, 0, cell0, ids, space_optics());
  EXPECT_EQ(ws, before);
  ws.fixed_grid.reset();
  const Workspace unfixed = ws;
  ws.drop_in_zone(1, 0, cell0, ids, o);
  EXPECT_EQ(ws, unfixed);
}

TEST(Actions, OpenFocusPlaceAndClose) {
  const Optics o = space_optics();
  Workspace ws;
  apply(ws, Open{TileKind::Monitor, 1}, o);
  apply(ws, Open{TileKind::Monitor, 2}, o);
  apply(ws, Place{2, 0.7f, 0.1f}, o);
  EXPECT_EQ(ws.tiles[1].custom_pos, (Direction{0.7f, 0.1f}));
  EXPECT_FALSE(ws.tiles[1].slot);

  // Reopening an existing id changes only its kind, then focuses it.
  apply(ws, Focus{1}, o);
  apply(ws, Open{TileKind::Window, 2}, o);
  EXPECT_EQ(ws.tiles.size(), 2u);
  EXPECT_EQ(ws.tiles[1].kind, TileKind::Window);
  EXPECT_EQ(ws.tiles[1].custom_pos, (Direction{0.7f, 0.1f}));
  EXPECT_EQ(ws.focus, 2u);

  // Unknown ids: Focus and Place change nothing (unlike the setters).
  const Workspace before = ws;
  apply(ws, Focus{9}, o);
  apply(ws, Place{9, 0.1f, 0.1f}, o);
  apply(ws, SnapDrop{9}, o);
  apply(ws, Close{9}, o);
  EXPECT_EQ(ws, before);

  apply(ws, Close{2}, o);
  EXPECT_EQ(ws.tiles.size(), 1u);
  EXPECT_EQ(ws.focus, 1u);
}

TEST(Actions, PanZoomAndReset) {
  const Optics o = space_optics();
  struct Case {
    float start;
    std::vector<float> factors;
    float expected;
  };
  const Case cases[] = {
      {1.0f, {2.0f}, 1.8f},
      {1.0f, {0.5f}, 0.6f},
      {1.0f, {1.2f, 1.2f}, 1.2f * 1.2f},
      {0.0f, {1.5f}, 1.5f},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.scale = c.start;
    for (float f : c.factors) apply(ws, Zoom{f}, o);
    EXPECT_FLOAT_EQ(ws.scale, c.expected) << c.start;
  }

  Workspace ws;
  apply(ws, Pan{0.1f, 0.0f}, o);
  apply(ws, Pan{0.1f, -0.05f}, o);
  EXPECT_FLOAT_EQ(ws.offset_yaw, 0.2f);
  EXPECT_FLOAT_EQ(ws.offset_pitch, -0.05f);
  apply(ws, Zoom{1.5f}, o);
  apply(ws, ResetView{}, o);
  EXPECT_EQ(ws.scale, 1.0f);
  EXPECT_EQ(ws.offset_yaw, 0.0f);
  EXPECT_EQ(ws.offset_pitch, 0.0f);
}

TEST(Actions, LayoutOnAnEmptyWorkspace) {
  Workspace flat;
  flat.scale = 1.5f;
  apply(flat, Layout{2, 3}, flat_optics());
  EXPECT_EQ(flat.fixed_grid, (FixedGrid{2, 3}));
  EXPECT_EQ(flat.scale, 1.0f);
  EXPECT_TRUE(flat.tiles.empty());

  Workspace space;
  space.scale = 1.5f;
  const Workspace before = space;
  apply(space, Layout{2, 3}, space_optics());
  EXPECT_EQ(space, before);

  // An automatic request clears both grids.
  flat.grid = Grid{1, 2};
  apply(flat, Layout{0, 0}, flat_optics());
  EXPECT_FALSE(flat.fixed_grid);
  EXPECT_FALSE(flat.grid);

  // With tiles present the request goes to apply_layout with the tiles' ids.
  apply(flat, Open{TileKind::Monitor, 1}, flat_optics());
  apply(flat, Open{TileKind::Monitor, 2}, flat_optics());
  apply(flat, Layout{1, 2}, flat_optics());
  EXPECT_EQ(flat.fixed_grid, (FixedGrid{1, 2}));
  EXPECT_TRUE(flat.tiles[0].custom_pos);
  EXPECT_TRUE(flat.tiles[1].custom_pos);
}

TEST(Actions, SnapDropGoesThroughTheTilesIds) {
  const Optics o = flat_optics();
  Workspace ws;
  ws.tiles = {tile(1), tile(2)};
  ws.tiles[0].custom_pos = Direction{0.2f, 0.0f};
  ws.tiles[1].custom_pos = Direction{0.26f, 0.0f};
  ws.tiles[1].custom_size = Size{300, 200};
  apply(ws, SnapDrop{2}, o);
  EXPECT_FLOAT_EQ(ws.tiles[1].custom_pos->yaw, 0.2f);  // lined up with tile 1
}

}  // namespace
