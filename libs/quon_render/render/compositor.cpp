#include "quon_render/render/compositor.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quon_render::render {
namespace {

std::uint64_t area(const std::vector<quon_os::damage::Rect>& rects) {
  std::uint64_t a = 0;
  for (const quon_os::damage::Rect& r : rects) a += r.area();
  return a;
}

}  // namespace

Compositor::Compositor(gpu::GpuCtx gpu, tiles::FrameSource frames, scene::SceneLayer scene, quad_pipe::QuadPipe quad,
                       std::shared_ptr<scene::Rasterizer> raster)
    : gpu_(std::move(gpu)),
      tiles_(std::move(frames)),
      scene_(std::move(scene)),
      quad_(std::move(quad)),
      chromes_(std::move(raster)) {}

base::Result<std::unique_ptr<Compositor>> Compositor::make(gpu::GpuCtx gpu, tiles::FrameSource frames,
                                                           std::shared_ptr<scene::Rasterizer> raster) {
  auto quad = quad_pipe::QuadPipe::make(gpu);
  if (!quad) return std::unexpected(quad.error());
  auto scene = scene::SceneLayer::make(gpu, raster);
  if (!scene) return std::unexpected(scene.error());
  return std::unique_ptr<Compositor>(
      new Compositor(std::move(gpu), std::move(frames), std::move(*scene), std::move(*quad), std::move(raster)));
}

void Compositor::add_tile(std::uint32_t display) {
  gpu_.make_current();
  tiles_.add(gpu_, display);
}

bool Compositor::render(const FrameInput& in) {
  // Made current once on this thread; switching surfaces every frame would cost a flush.
  const gpu::Device* device = gpu_.device();
  if (device == nullptr || eglGetCurrentContext() != device->context()) gpu_.make_current();
  // Until a frame is presented, and again after a frame that was due found no target.
  bool changed = !presented_ || pending_;

  for (const QuadDraw& w : in.windows) {
    if (tiles_.place(gpu_, w.display, w.tile)) changed = true;
    std::optional<std::span<const vorta::scene::SceneNode>> nodes;
    if (w.chrome_scene) nodes = std::span<const vorta::scene::SceneNode>(*w.chrome_scene);
    if (chromes_.set(gpu_, quad_, w.key, w.chrome, nodes)) changed = true;
  }

  const bool same_keys = std::ranges::equal(in.windows, last_keys_, {}, &QuadDraw::key);
  if (!same_keys) {
    last_keys_.clear();
    for (const QuadDraw& w : in.windows) last_keys_.push_back(w.key);
    chromes_.retain(last_keys_);
    changed = true;
  }

  const bool fresh = tiles_.update(gpu_, quad_);

  const bool same_overlay = in.overlay == last_overlay_ && in.hits == last_hits_;
  if (same_overlay && !changed && !fresh) return false;
  if (!same_overlay) {
    last_overlay_ = in.overlay;
    last_hits_ = in.hits;
  }

  // What differs from the last frame: everything, unless only captured pictures changed; then only where their
  // new pixels land.
  quon_os::damage::Damage differs;
  if (changed || !same_overlay) {
    differs.add_all();
  } else {
    for (const QuadDraw& w : in.windows) {
      const tiles::Tile* t = tiles_.find(w.display);
      if (t == nullptr || !t->placed() || !t->texture) continue;
      for (const quon_os::damage::Rect& r : t->fresh) {
        const std::optional<quon_os::damage::Rect> reach =
            tiles::screen_reach(t->uniform, t->texture_width, t->texture_height, r);
        if (reach) {
          differs.add(*reach);
        } else {
          differs.add_all();
        }
      }
    }
    if (differs.empty()) return false;  // the new pictures are not on the surface
  }

  const std::optional<gpu::Target> target = gpu_.acquire();
  if (!target) {
    pending_ = true;
    return false;
  }
  drawn_.push(differs);
  // The target holds the frame `age` frames back: what changed since then is drawn again, the rest kept.
  const std::uint64_t held = target->age == 0 || target->age > drawn_.newest() ? 0 : drawn_.newest() - target->age;
  const std::vector<quon_os::damage::Rect> redraw =
      drawn_.since(drawn_.stream(), held).to_copy(target->width, target->height);

  const gpu::SurfaceConfig& cfg = gpu_.config();
  const auto width = static_cast<float>(std::max<std::uint32_t>(cfg.width, 1));
  const auto height = static_cast<float>(std::max<std::uint32_t>(cfg.height, 1));
  const scene::SlotCounts counts = scene_.prepare(gpu_, in.overlay, width, height);

  // A tile whose pixels no window drawn before it can reach lands on the clear alone: it is drawn without
  // blending (QuadPipe::draw), which costs llvmpipe no read of the target under it.
  over_clear_.assign(in.windows.size(), 0);
  covered_.clear();
  for (std::size_t i = 0; i < in.windows.size(); ++i) {
    const tiles::Tile* t = tiles_.find(in.windows[i].display);
    if (t != nullptr && t->placed() && t->texture) {
      const quon_os::damage::Rect cover = tiles::quad_cover(t->uniform);
      over_clear_[i] = std::ranges::none_of(
          covered_, [&](const quon_os::damage::Rect& c) { return !c.intersection(cover).empty(); });
      covered_.push_back(cover);
    }
    const chrome::Chrome* c = chromes_.find(in.windows[i].key);
    if (c != nullptr && c->placed() && c->texture) covered_.push_back(tiles::quad_cover(c->uniform));
  }

  glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
  glViewport(0, 0, static_cast<GLsizei>(target->width), static_cast<GLsizei>(target->height));
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(0, 0, 0, 1);
  const bool whole = redraw.size() == 1 && redraw[0].w == target->width && redraw[0].h == target->height;
  for (const quon_os::damage::Rect& r : redraw) {
    // Surface rows run top first, the target's bottom first.
    if (whole) {
      glDisable(GL_SCISSOR_TEST);
    } else {
      glEnable(GL_SCISSOR_TEST);
      glScissor(r.x, static_cast<GLint>(target->height - r.bottom()), r.w, r.h);
    }
    glClear(GL_COLOR_BUFFER_BIT);
    quad_.bind();
    for (std::size_t i = 0; i < in.windows.size(); ++i) {
      tiles_.draw(quad_, in.windows[i].display, over_clear_[i] != 0);
      chromes_.draw_one(quad_, in.windows[i].key);
    }
    scene_.draw(counts);
  }
  glDisable(GL_SCISSOR_TEST);
  redrawn_ += redraw.empty() ? 0 : (whole ? std::uint64_t{target->width} * target->height : area(redraw));

  gpu_.present();
  presented_ = true;
  pending_ = false;
  return true;
}

}  // namespace quon_render::render
