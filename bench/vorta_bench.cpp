#include <benchmark/benchmark.h>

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

}  // namespace
