#pragma once
// A pipeline's refine worker: for each job it reads the due blocks of the frame the phone last received,
// leaves photograph-like areas to the video, encodes the rest as PNG tiles, picks those that fit the job's byte
// budget and hands the batch back through the pipeline's shared state.
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "quon_remote_net/pipeline.hpp"

namespace quon_remote_net::host {

// The batch of one job. A block whose pixels cannot be read (read_rgb gives nothing) or whose PNG fails goes
// into `retry` instead of a tile.
TileBatch refine(RefineJob job, const TileEncoder& encode_tile);

// The worker's loop: refines each job and stores its batch in `shared`, waking its waiters; ends when the
// channel closes.
void run_refine_worker(base::Receiver<RefineJob> jobs, std::shared_ptr<PipeShared> shared, TileEncoder encode_tile);

// Starts the detached worker thread "quon-nitido-<display>"; false (the receiver dropped, so every job is
// refused) when it cannot be started.
bool start_refine_worker(uint32_t display, base::Receiver<RefineJob> jobs, std::shared_ptr<PipeShared> shared,
                         TileEncoder encode_tile);

}  // namespace quon_remote_net::host
