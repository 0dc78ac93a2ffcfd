#pragma once
// The picture of the glasses view, one frame at a time: every window's captured display as a perspective
// quad, then its chrome as a second quad, then the overlay scene (guide, arrange bar, toasts) on top, over a
// clear of opaque black (see-through in the additive optics). A frame is drawn only when something visible
// changed: a placement, a chrome, the list of windows, a newly captured frame or the overlay; otherwise
// `render` answers at once without touching the surface. When only captured pictures changed, only the surface
// pixels their new pixels land on are drawn again (scissored), on a target that holds an earlier frame (its age);
// the rest of the target keeps what it holds. A tile that no quad drawn before it in the frame can reach
// (tiles::quad_cover) goes onto the clear without blending: the same pixels, without reading the target.
//
// Chrome passes draw into their own framebuffers before the frame's target is acquired, in the same context,
// so the frame samples finished chrome textures.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "quon_render/placement.hpp"
#include "quon_render/render/chrome.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/render/tiles.hpp"
#include "quon_render/scene_render.hpp"
#include "vorta/scene.hpp"

namespace quon_render::render {

// One window shown this frame, in drawing order.
struct QuadDraw {
  std::optional<std::vector<vorta::scene::SceneNode>> chrome_scene;  // present when the chrome is to be drawn again
  QuadPlacement tile;                                                // where the captured display lands
  QuadPlacement chrome;                                              // where the window's chrome lands
  std::uint32_t display = 0;                                         // selects the tile
  std::uint32_t key = 0;                                             // selects the chrome
};

struct FrameInput {
  std::vector<QuadDraw> windows;
  std::vector<scene_render::Draw> overlay;
  std::vector<scene_render::Hittable> hits;
};

class Compositor {
 public:
  // Builds the quad pipeline and the overlay's scene layer in `gpu`'s context. `frames` gives each display's
  // newest captured frame (default: the process's capture registry); `raster` makes glyph bitmaps (default: the
  // system's). Error: a shader that does not build.
  static base::Result<std::unique_ptr<Compositor>> make(gpu::GpuCtx gpu, tiles::FrameSource frames = {},
                                                        std::shared_ptr<scene::Rasterizer> raster = {});

  // Composes and presents one frame; true when a frame was presented, false when nothing changed or the
  // surface gave no target. A frame skipped for want of a target keeps the compositor marked changed, so the
  // next call draws it.
  bool render(const FrameInput& input);
  // Registers a display's tile unless it has one.
  void add_tile(std::uint32_t display);

  gpu::GpuCtx& gpu() { return gpu_; }
  const gpu::GpuCtx& gpu() const { return gpu_; }
  // The tiles, one per registered display; the caller removes a display's tile with `tiles().remove`.
  tiles::TileLayer& tiles() { return tiles_; }
  const chrome::ChromeLayer& chromes() const { return chromes_; }
  bool presented() const { return presented_; }
  // Surface pixels drawn so far (a frame in which only captured pictures changed draws only where they land).
  std::uint64_t redrawn() const { return redrawn_; }

 private:
  Compositor(gpu::GpuCtx gpu, tiles::FrameSource frames, scene::SceneLayer scene, quad_pipe::QuadPipe quad,
             std::shared_ptr<scene::Rasterizer> raster);

  // First, so that it goes last: the GL objects below are deleted while its context still exists.
  gpu::GpuCtx gpu_;
  tiles::TileLayer tiles_;
  scene::SceneLayer scene_;
  std::vector<scene_render::Draw> last_overlay_;
  std::vector<scene_render::Hittable> last_hits_;
  std::vector<std::uint32_t> last_keys_;
  quad_pipe::QuadPipe quad_;
  chrome::ChromeLayer chromes_;
  bool presented_ = false;
  bool pending_ = false;            // a frame was due but the surface gave no target
  quon_os::damage::History drawn_;  // what each presented frame drew anew, in surface pixels (rows top first)
  std::uint64_t redrawn_ = 0;
  std::vector<quon_os::damage::Rect> covered_;  // this frame: what the windows' quads drawn so far can reach
  std::vector<char> over_clear_;                // this frame, per window: its tile is drawn over the clear alone
};

}  // namespace quon_render::render
