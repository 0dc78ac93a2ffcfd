/*
 * Works off jobs from a channel one at a time: the due area is cut into blocks, each is taken from
 * the job's cache or read and encoded, and the results are divided by the byte budget. The batch
 * is then stored under the shared state's mutex and its waiters are woken. Blocks that failed and
 * tiles over the budget travel back in the same batch, so nothing is kept here between jobs.
 */
#include "quon_remote_net/refine_worker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "quon_remote/refine.hpp"

namespace quon_remote_net::host {

namespace refine_ns = quon_remote::refine;

TileBatch refine(RefineJob job, const TileEncoder& encode_tile) {
  TileBatch batch;
  batch.stamp = job.stamp;
  if (!job.frame) return batch;
  const auto& frame = *job.frame;
  const uint32_t W = frame.width(), H = frame.height();
  TileList candidates;
  for (const Rect& b : refine_ns::split_blocks(job.due)) {
    // Cuts the block to the frame: with W = 1920, a block at x = 1900 that is 64 wide becomes 20
    // wide. One wholly outside is dropped.
    const uint32_t right = std::min<uint32_t>(b.right(), W), bottom = std::min<uint32_t>(b.bottom(), H);
    if (right <= b.x || bottom <= b.y) continue;
    const Rect block{b.x, b.y, static_cast<uint16_t>(right - b.x), static_cast<uint16_t>(bottom - b.y)};
    // The match is on the clipped rectangle, so a cached tile must have exactly this position and
    // size.
    auto cached = std::find_if(job.cache.begin(), job.cache.end(), [&](const auto& t) { return t.first == block; });
    if (cached != job.cache.end()) {
      candidates.push_back(std::move(*cached));
      job.cache.erase(cached);
      continue;
    }
    // The photo test looks at the whole grid cell holding the block's corner, since a small block
    // alone shows too little. The division rounds down to the cell's origin.
    const uint32_t x0 = block.x / refine_ns::BLOCK_W * refine_ns::BLOCK_W;
    const uint32_t y0 = block.y / refine_ns::BLOCK_H * refine_ns::BLOCK_H;
    Rect cell;
    if (x0 < W && y0 < H) {
      cell = Rect{static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                  static_cast<uint16_t>(std::min(x0 + refine_ns::BLOCK_W, W) - x0),
                  static_cast<uint16_t>(std::min(y0 + refine_ns::BLOCK_H, H) - y0)};
    }
    std::vector<uint8_t> pixels = frame.read_rgb(cell);
    if (pixels.empty()) {
      batch.retry.push_back(block);
      continue;
    }
    if (refine_ns::looks_like_photo(pixels)) continue;
    // A block that fills its cell already has its pixels from the first read.
    if (cell != block) {
      pixels = frame.read_rgb(block);
      if (pixels.empty()) {
        batch.retry.push_back(block);
        continue;
      }
    }
    auto png = encode_tile(pixels, block.w, block.h);
    if (png.empty()) {
      batch.retry.push_back(block);
      continue;
    }
    candidates.emplace_back(block, std::move(png));
  }
  std::vector<refine_ns::Candidate> sizes;
  sizes.reserve(candidates.size());
  for (const auto& [r, png] : candidates) sizes.emplace_back(r, png.size());
  const auto chosen = refine_ns::choose_by_budget(sizes, job.budget);
  size_t next = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // This walk needs `chosen` in ascending order: {0, 2} out of three candidates sends 0 and 2
    // and leaves 1 in `rest`.
    const bool pick = next < chosen.size() && chosen[next] == i;
    if (pick) ++next;
    (pick ? batch.send : batch.rest).push_back(std::move(candidates[i]));
  }
  return batch;
}

void run_refine_worker(base::Receiver<RefineJob> jobs, std::shared_ptr<PipeShared> shared, TileEncoder encode_tile) {
  for (;;) {
    auto job = jobs.recv();
    if (!job) break;
    TileBatch batch = refine(std::move(*job), encode_tile);
    {
      std::lock_guard lock(shared->mu);
      shared->tiles = std::move(batch);
    }
    shared->cv.notify_all();
  }
}

bool start_refine_worker(uint32_t display, base::Receiver<RefineJob> jobs, std::shared_ptr<PipeShared> shared,
                         TileEncoder encode_tile) {
  return base::try_spawn_named(
      fmt::format("quon-nitido-{}", display),
      [jobs = std::move(jobs), shared = std::move(shared), encode_tile = std::move(encode_tile)]() mutable {
        run_refine_worker(std::move(jobs), std::move(shared), std::move(encode_tile));
      });
}

}  // namespace quon_remote_net::host
