#pragma once
// What the GPU tests share: llvmpipe forced before EGL starts, an offscreen context, pictures written as PNG
// under the build tree, and reading pixels of a read-back picture.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"
#include "quon_render/testing/llvmpipe.hpp"

namespace quon_render::gl_fixture {

using quon_render::testing::force_llvmpipe;

// Writes RGBA rows (top to bottom) as "<QUON_PICTURES>/<name>.png"; false when it could not.
bool write_png(const std::string& name, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
               std::uint32_t height);

struct Picture;
// Reads an 8-bit RGBA PNG (rows top to bottom); none when it cannot.
std::optional<Picture> read_png(const std::string& path);
// The mean absolute difference of two pictures of one size over every byte; none for different sizes.
std::optional<double> mean_error(const Picture& a, const Picture& b);

struct Picture {
  std::vector<std::uint8_t> rgba;  // rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// The BGRA bytes (rows top first, width * 4 apart) of level 0 of a texture of width x height, read through a
// framebuffer; empty when it cannot be read. The context is current.
std::vector<std::uint8_t> texture_bgra(unsigned texture, std::uint32_t width, std::uint32_t height);

// An offscreen GPU context of width x height on llvmpipe, with the quad pipeline.
class Offscreen {
 public:
  static std::optional<Offscreen> make(std::uint32_t width, std::uint32_t height);

  render::gpu::GpuCtx& gpu() { return *gpu_; }
  const render::quad_pipe::QuadPipe& pipe() const { return *pipe_; }
  render::gpu::OffscreenSurface& surface() { return static_cast<render::gpu::OffscreenSurface&>(gpu_->surface()); }
  // Acquires the target and clears it to opaque black, binding the quad pipeline.
  bool begin();
  // Finishes the frame, reads it back and writes it as a PNG named `name` (when not empty).
  Picture finish(const std::string& name);

 private:
  std::unique_ptr<render::gpu::GpuCtx> gpu_;
  std::unique_ptr<render::quad_pipe::QuadPipe> pipe_;
};

}  // namespace quon_render::gl_fixture
