#pragma once
// Window chrome: each window's chrome scene is drawn off screen by a private scene layer into a texture of the
// chrome's pixel size, which is then placed in the glasses view like a captured display, as a perspective quad
// of the quad pipeline with its own homography, rounded corners and opacity.
//
// The chrome texture is of the surface's format, cleared to transparent black and drawn with the scene layer's
// blending, which leaves colour multiplied by coverage: the quad pipeline's premultiplied blending fits it. GL
// stores the texture's top row at t = 1, so it is placed with the flipped kind of uniform.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "quon_render/placement.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/render/tiles.hpp"
#include "vorta/scene.hpp"

namespace quon_render::render::chrome {

struct Chrome {
  scene::SceneLayer scene;          // the chrome's own slots and glyph cache
  gl::Texture texture;              // the rendered chrome; none before its first scene
  gl::Framebuffer framebuffer;      // draws into `texture`
  std::uint32_t texture_width = 0;  // pixels
  std::uint32_t texture_height = 0;
  gl::Buffer uniform_buffer;   // 80 bytes, "quad-uniform"
  tiles::QuadUniform uniform;  // as last written
  QuadPlacement placement;     // last stored; visible = placed

  bool placed() const { return placement.visible; }
};

class ChromeLayer {
 public:
  // `raster` is handed to every chrome's scene layer (default: the system's rasterisers).
  explicit ChromeLayer(std::shared_ptr<scene::Rasterizer> raster = {});

  // Renders the chrome of `key` again when a scene is given and the placement is visible, and stores the
  // placement when it moved by more than half a pixel, changed size, radius or opacity, or was shown or hidden.
  // True when the chrome was rendered or its placement changed. A chrome is made the first time its key is
  // seen. The context is current; the frame's own target is bound after this.
  bool set(const gpu::GpuCtx& gpu, const quad_pipe::QuadPipe& pipe, std::uint32_t key, const QuadPlacement& placement,
           std::optional<std::span<const vorta::scene::SceneNode>> scene);
  // Draws the chrome of `key` with the bound quad pipeline when it is placed and has a texture; true when drawn.
  bool draw_one(const quad_pipe::QuadPipe& pipe, std::uint32_t key) const;

  // Drops the chromes whose keys are not in `keep` (their GL objects go with them).
  void retain(std::span<const std::uint32_t> keep);

  const Chrome* find(std::uint32_t key) const;
  std::size_t size() const { return chromes_.size(); }

 private:
  // A chrome is large (its slot pools), so it stays where it was made.
  std::unordered_map<std::uint32_t, std::unique_ptr<Chrome>> chromes_;
  std::shared_ptr<scene::Rasterizer> raster_;
};

}  // namespace quon_render::render::chrome
