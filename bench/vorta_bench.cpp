#include <benchmark/benchmark.h>

#include "vorta/spatial.hpp"
#include "vorta/spatial_session.hpp"
#include "vorta/workspace.hpp"

namespace {

using namespace vorta::workspace;

// Thirty tiles with no place yet; each iteration places all of them on a fresh copy.
Workspace unplaced(std::uint32_t count) {
  Workspace ws;
  for (std::uint32_t id = 1; id <= count; ++id) {
    Tile t;
    t.id = id;
    t.kind = 4;
    ws.tiles.push_back(t);
  }
  return ws;
}

void BM_PlaceUnplacedSpace30(benchmark::State& state) {
  const Optics o{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedSpace30);

void BM_PlaceUnplacedFlat30(benchmark::State& state) {
  const Optics o{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedFlat30);

// A space with n windows opened one after another (each with a navigation bar, two badges and a three-row
// menu), the pointer resting on the middle of the view, the chrome attached to the window under it.
struct TickSetup {
  Workspace ws;
  vorta::chrome_state::ChromeMachine machine;
  vorta::spatial_session::SessionCursor cursor;
  vorta::spatial_session::SpatialInput in;
};

TickSetup tick_setup(std::uint32_t count, bool flat) {
  TickSetup t;
  t.in.optics =
      flat ? Optics{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1} : Optics{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0};
  for (std::uint32_t id = 1; id <= count; ++id) {
    apply(t.ws, Open{2, id}, t.in.optics);
    t.in.ids.push_back(id);
    vorta::spatial_session::WindowChrome c;
    c.id = id;
    c.menu_rows = 3;
    c.badge_count = 2;
    c.title_width = 140;
    c.nav = vorta::widgets::window_chrome::NavFlags{true, true, false, true};
    t.in.windows.push_back(c);
  }
  t.in.view = {1920, 1080};
  t.in.ui_scale = t.in.optics.ui_scale;
  t.in.pointer = {960, 540};
  t.in.pointer_present = true;
  t.in.chrome = true;
  t.in.drive = true;
  t.in.preferred = t.ws.focus;
  vorta::spatial_session::spatial_tick(t.ws, t.machine, t.cursor, t.in);
  return t;
}

// One frame of the spatial session; the pointer wobbles by a pixel so the hover work is redone every frame.
void BM_SpatialTick(benchmark::State& state) {
  TickSetup t = tick_setup(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  float wobble = 1;
  for (auto _ : state) {
    t.in.now += 16;
    t.in.pointer.x += wobble;
    wobble = -wobble;
    auto out = vorta::spatial_session::spatial_tick(t.ws, t.machine, t.cursor, t.in);
    benchmark::DoNotOptimize(out.frame.windows.data());
  }
}
BENCHMARK(BM_SpatialTick)->ArgNames({"windows", "flat"})->ArgsProduct({{4, 10, 30}, {0, 1}});

void BM_ResolveFrame(benchmark::State& state) {
  const TickSetup t = tick_setup(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  const float s = t.in.ui_scale;
  for (auto _ : state) {
    auto frame = vorta::spatial::resolve_frame(t.ws, t.in.optics, t.in.ids, t.in.preferred, 1920, 1080, 960, 540,
                                               24 * s, 130 * s, 186 * s, t.in.head, t.in.head);
    benchmark::DoNotOptimize(frame.windows.data());
  }
}
BENCHMARK(BM_ResolveFrame)->ArgNames({"windows", "flat"})->ArgsProduct({{10}, {0, 1}});

}  // namespace
