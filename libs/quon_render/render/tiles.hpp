#pragma once
// One screen tile per captured display: the placement of its quad on the glasses surface, turned into the
// homography uniform of the quad pipeline, and the display's newest captured frame, uploaded into the tile's
// texture. The compositor calls `place` for each window, then `update` once a frame, and draws the tiles that
// are placed and have a texture.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "quon_os/damage.hpp"
#include "quon_render/placement.hpp"
#include "quon_render/port.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"

namespace quon_render::render::tiles {

// The quad pipeline's uniform block (std140: five vec4, 80 bytes).
struct QuadUniform {
  std::array<float, 4> r0{};      // h0, h1, h2, 0
  std::array<float, 4> r1{};      // h3, h4, h5, 0
  std::array<float, 4> r2{};      // h6, h7, h8, 0
  std::array<float, 4> geom{};    // corner radius px, width px, height px, opacity
  std::array<float, 4> screen{};  // surface width px, surface height px, decode (1: sRGB bytes), flip v
  bool operator==(const QuadUniform&) const = default;
};
static_assert(sizeof(QuadUniform) == 80);

// How the quad's texture holds its pixels.
enum class TextureKind : std::uint8_t {
  Captured,  // BGRA frames uploaded top row first: sRGB bytes the shader decodes
  Rendered,  // an sRGB texture GL rendered into: the sampler decodes, its top row is at t = 1
};

// The uniform of a placement on a surface of surface_width x surface_height pixels (each at least 1); none for
// a degenerate quad.
std::optional<QuadUniform> quad_uniform(const QuadPlacement& placement, std::uint32_t surface_width,
                                        std::uint32_t surface_height, TextureKind kind);

// Whether b places a quad as a does for its uniform: the same size, radius and opacity, and no corner moved more
// than half a pixel (then the uniform is not written again).
bool small_move(const QuadPlacement& a, const QuadPlacement& b);

struct Tile {
  port::FrameRef current;   // the frame whose pixels the texture holds
  port::FrameRef previous;  // the one before it, held one frame longer
  gl::Texture texture;      // BGRA, made anew only when the frame size changes
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  gl::Buffer uniform_buffer;       // 80 bytes, "quad-uniform"
  std::uint64_t frame_number = 0;  // the newest-frame number of the current frame; 0 before the first
  QuadPlacement placement;         // last written to the uniform; visible = placed
  std::uint32_t display = 0;
  QuadUniform uniform;  // the uniform as last written
  // The texture's rectangles (pixels, rows top first) written by the last `update`; empty when it took no frame.
  std::vector<quon_os::damage::Rect> fresh;

  bool placed() const { return placement.visible; }
};

// The surface pixels (rows top first) a rectangle of a texture of texture_width x texture_height lands on through
// a tile's uniform, widened by the reach of the linear filter and the edges' smoothing, clipped to the surface
// given by the uniform; none when part of it falls behind the eye (then it may land anywhere).
std::optional<quon_os::damage::Rect> screen_reach(const QuadUniform& u, std::uint32_t texture_width,
                                                  std::uint32_t texture_height, const quon_os::damage::Rect& r);

// Every surface pixel (rows top first) a quad drawn with the uniform can touch: the bounding box of the quad cut
// to the view (also when part of it lies behind the eye), two pixels wider on each side; an empty rectangle when
// none of it is in view.
quon_os::damage::Rect quad_cover(const QuadUniform& u);

// What the tiles handed to the GPU since the layer was made.
struct UploadCounts {
  std::uint64_t frames = 0;   // frames taken into a texture
  std::uint64_t uploads = 0;  // rectangles uploaded (one glTexImage2D or glTexSubImage2D each)
  std::uint64_t bytes = 0;    // pixel bytes uploaded
  bool operator==(const UploadCounts&) const = default;
};

// The newest frame of a display and its number (quon_render::os::capture::latest_frame).
using FrameSource = std::function<std::optional<std::pair<std::uint64_t, port::FrameRef>>(std::uint32_t display)>;

class TileLayer {
 public:
  // Empty. `source` gives each display's newest frame; by default the process's capture registry.
  explicit TileLayer(FrameSource source = {});

  // Registers a display: a new tile (no frame, no texture, not placed) unless it has one. The context is
  // current.
  void add(const gpu::GpuCtx& gpu, std::uint32_t display);
  // Drops the display's tile (its GL objects and frames), keeping the order of the others.
  void remove(std::uint32_t display);
  // The display's capture started again and numbers its frames from the start: the tile takes its next frame
  // whatever its number (it keeps its texture and frames until then). Nothing when the display has no tile.
  void restart(std::uint32_t display);

  // Answers true when the tile's placement or uniform changed. Moves of at most half a pixel per corner with
  // the same size, radius and opacity are not written; a degenerate quad leaves everything as it was.
  bool place(const gpu::GpuCtx& gpu, std::uint32_t display, const QuadPlacement& placement);
  // Uploads each placed tile's newest frame when its number changed; true when at least one tile took one. A
  // frame of zero size, beyond the largest texture or with rows shorter than its width is let go and skipped.
  // A frame of the capture whose earlier frame the texture holds uploads only the rectangles changed since that
  // one (merged; the whole frame when they cover most of it).
  bool update(const gpu::GpuCtx& gpu, const quad_pipe::QuadPipe& pipe);
  // Draws the display's tile with the bound quad pipeline when it is placed and has a texture; true when drawn.
  // `over_clear`: nothing was drawn under the tile since the clear (quad_pipe::QuadPipe::draw).
  bool draw(const quad_pipe::QuadPipe& pipe, std::uint32_t display, bool over_clear = false) const;

  const std::vector<Tile>& tiles() const { return tiles_; }
  const Tile* find(std::uint32_t display) const;
  const UploadCounts& counts() const { return counts_; }

 private:
  Tile* find_mut(std::uint32_t display);
  bool upload(const gpu::GpuCtx& gpu, Tile& tile, const port::Frame& frame);

  std::vector<Tile> tiles_;
  FrameSource source_;
  UploadCounts counts_;
};

}  // namespace quon_render::render::tiles
