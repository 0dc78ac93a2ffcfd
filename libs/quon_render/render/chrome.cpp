/*
 * Keeps one off-screen texture per window key and places it in the view as a perspective quad.
 * `set` makes the entry when a key is first seen, renders a given scene into the texture while the
 * placement is visible, then writes the placement into the entry's uniform buffer. `draw_one` only
 * reads that state, so `set` has to come first and the caller has to bind the quad pipeline.
 * `retain` ends an entry's life and deletes its GL objects, so the context must be current for it.
 */
#include "quon_render/render/chrome.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/num.hpp"
#include "quon_render/scene_render.hpp"

namespace quon_render::render::chrome {
namespace {

// A texture side for a size in pixels: rounded up, at least 1.
std::uint32_t side(float px) { return base::sat_cast<std::uint32_t>(std::fmax(std::ceil(px), 1.0f)); }

// Makes the chrome's texture (and its framebuffer) anew when it has none of this size.
void ensure_texture(const gpu::GpuCtx& gpu, Chrome& c, std::uint32_t w, std::uint32_t h) {
  // Storage from glTexStorage2D cannot be resized, so a new size means new objects. Widths of
  // 300.2 and 300.9 both round up to 301 and keep the old ones.
  if (c.texture && c.texture_width == w && c.texture_height == h) return;
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexStorage2D(GL_TEXTURE_2D, 1, gpu.config().format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  glBindTexture(GL_TEXTURE_2D, 0);
  GLuint f = 0;
  glGenFramebuffers(1, &f);
  glBindFramebuffer(GL_FRAMEBUFFER, f);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (const gpu::Device* d = gpu.device()) {
    d->label(GL_TEXTURE, t, "chrome");
    d->label(GL_FRAMEBUFFER, f, "chrome");
  }
  c.framebuffer.reset(f);  // the old framebuffer goes before the old texture
  c.texture.reset(t);
  c.texture_width = w;
  c.texture_height = h;
}

}  // namespace

ChromeLayer::ChromeLayer(std::shared_ptr<scene::Rasterizer> raster)
    : raster_(raster != nullptr ? std::move(raster) : scene::system_rasterizer()) {}

const Chrome* ChromeLayer::find(std::uint32_t key) const {
  const auto it = chromes_.find(key);
  return it != chromes_.end() ? it->second.get() : nullptr;
}

void ChromeLayer::retain(std::span<const std::uint32_t> keep) {
  // An empty `keep` matches nothing, so it drops every chrome.
  std::erase_if(chromes_, [&](const auto& entry) { return std::ranges::find(keep, entry.first) == keep.end(); });
}

bool ChromeLayer::set(const gpu::GpuCtx& gpu, const quad_pipe::QuadPipe&, std::uint32_t key, const QuadPlacement& p,
                      std::optional<std::span<const vorta::scene::SceneNode>> nodes) {
  auto it = chromes_.find(key);
  if (it == chromes_.end()) {
    auto layer = scene::SceneLayer::make(gpu, raster_);
    if (!layer) return false;  // the layer's shaders already built once for the frame's own layer
    auto c = std::make_unique<Chrome>(Chrome{std::move(*layer), {}, {}, 0, 0, {}, {}, {}});
    GLuint b = 0;
    glGenBuffers(1, &b);
    glBindBuffer(GL_UNIFORM_BUFFER, b);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(tiles::QuadUniform), nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    if (const gpu::Device* d = gpu.device()) d->label(GL_BUFFER_KHR, b, "quad-uniform");
    c->uniform_buffer.reset(b);
    it = chromes_.emplace(key, std::move(c)).first;
  }
  Chrome& c = *it->second;
  bool changed = false;

  if (nodes && p.visible) {
    const std::uint32_t w = side(p.width_px);
    const std::uint32_t h = side(p.height_px);
    ensure_texture(gpu, c, w, h);
    const scene_render::Scene flat = scene_render::reconcile(*nodes);
    // The scene gets the unrounded size and the viewport the rounded one: a chrome 300.4 px wide
    // is prepared as 300.4 and drawn into 301 texels.
    const scene::SlotCounts counts = c.scene.prepare(gpu, flat.draws, p.width_px, p.height_px);
    glBindFramebuffer(GL_FRAMEBUFFER, c.framebuffer.get());
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    // glClear obeys the scissor and the colour mask, so a leftover of either would keep old pixels
    // in the texture.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    c.scene.draw(counts);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    changed = true;
  }

  // Hiding changes only the placement that `placed` reads. Texture and uniform stay, and showing
  // the chrome again writes the uniform anew, since `placed` is false by then.
  if (c.placed() && !p.visible) {
    c.placement = p;
    return true;
  }
  // The move is measured from the stored placement, which stays untouched here, so slow drift adds
  // up: of two steps of 0.3 px the first is skipped and the second, 0.6 px away, is stored.
  if (c.placed() && tiles::small_move(c.placement, p)) return changed;
  if (!c.placed() && !p.visible) return changed;
  const gpu::SurfaceConfig& cfg = gpu.config();
  if (const auto u = tiles::quad_uniform(p, cfg.width, cfg.height, tiles::TextureKind::Rendered)) {
    glBindBuffer(GL_UNIFORM_BUFFER, c.uniform_buffer.get());
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof *u, &*u);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    c.uniform = *u;
  }
  c.placement = p;
  return true;
}

bool ChromeLayer::draw_one(const quad_pipe::QuadPipe& pipe, std::uint32_t key) const {
  const Chrome* c = find(key);
  if (c == nullptr || !c->placed() || !c->texture) return false;
  pipe.draw(c->uniform_buffer.get(), c->texture.get());
  return true;
}

}  // namespace quon_render::render::chrome
