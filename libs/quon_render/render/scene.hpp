#pragma once
// The scene layer: flat overlay elements drawn in surface pixels (y down) from the records of scene
// reconciliation: rounded panels with a border and a thin glow ring, arcs with a glow, and texts and icons as
// bitmaps with an optional light halo. The optics are additive, so separation comes from light, never from
// dark shadows.
//
// Fixed pools of slots are made once: 320 panels, 64 arcs and 256 glyphs (texts and icons together). Every
// frame `prepare` writes the n-th record of each pool into its n-th slot and `draw` draws the used slots:
// panels, then arcs, then glyphs. A glyph slot keeps its bitmap texture and rasterises again only when its key
// (the text, or "icon:" and the name), its pixel size, its alignment or its font size changes. Records beyond a pool
// are not drawn, and the first overflow in the process is reported once on standard error.
//
// Shaders output linear light (palette colours raised to 2.2) and rely on the target encoding sRGB on write.
// Everything runs on the thread the GPU context is current on.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/scene_render.hpp"

namespace quon_render::render::scene {

inline constexpr std::size_t kPanelSlots = 320;
inline constexpr std::size_t kArcSlots = 64;
inline constexpr std::size_t kGlyphSlots = 256;

// The uniform block's binding and the glyph texture's unit.
inline constexpr GLuint kUniformBinding = 0;
inline constexpr GLuint kGlyphUnit = 0;

// Uniform blocks (std140, vectors of four floats; positions in surface pixels, y down).
struct PanelUniform {
  std::array<float, 4> rect{};    // x, y, width, height
  std::array<float, 4> fill{};    // r, g, b, a
  std::array<float, 4> border{};  // r, g, b, a
  std::array<float, 4> params{};  // corner radius px, border width px, surface width, surface height
  std::array<float, 4> glow{};    // r, g, b, glow radius px
};
static_assert(sizeof(PanelUniform) == 80);

struct ArcUniform {
  std::array<float, 4> rect{};
  std::array<float, 4> color{};
  std::array<float, 4> arc{};     // ring radius px, stroke width px, start, end (radians)
  std::array<float, 4> params{};  // surface width, surface height, glow radius px, 0
};
static_assert(sizeof(ArcUniform) == 64);

struct TextUniform {
  std::array<float, 4> rect{};
  std::array<float, 4> color{};
  std::array<float, 4> params{};  // surface width, surface height, halo opacity, halo radius px
};
static_assert(sizeof(TextUniform) == 48);

// How many slots of each pool `prepare` filled this frame.
struct SlotCounts {
  std::uint32_t panels = 0;
  std::uint32_t glyphs = 0;
  std::uint32_t arcs = 0;
  bool operator==(const SlotCounts&) const = default;
};

// The bitmaps of texts and icons (RGBA, width x height x 4 bytes, rows top first, coverage in alpha).
class Rasterizer {
 public:
  virtual ~Rasterizer() = default;
  virtual std::optional<std::vector<std::uint8_t>> text(std::string_view text, std::uint32_t width,
                                                        std::uint32_t height, std::uint8_t align, double size) = 0;
  virtual std::optional<std::vector<std::uint8_t>> icon(std::string_view name, std::uint32_t width,
                                                        std::uint32_t height, double size) = 0;
};

// quon_render::os::rasterize_text and rasterize_icon (Pango and Cairo).
std::shared_ptr<Rasterizer> system_rasterizer();

struct PanelSlot {
  gl::Buffer uniform;  // 80 bytes, "panel-uniform"
};

struct ArcSlot {
  gl::Buffer uniform;  // 64 bytes, "arc-uniform"
};

struct GlyphSlot {
  std::string key;      // the text, or "icon:" and the name; empty at start
  gl::Texture texture;  // RGBA8; none at start or when the last bitmap could not be made
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t align = 0;  // of the text the bitmap shows
  float size = 0;          // its font or icon size
  gl::Buffer uniform;      // 48 bytes, "text-uniform"
};

// The halo opacity and radius of a text uniform for a record's halo.
std::array<float, 2> halo_params(float halo);

// The line written at the first overflow of any scene layer in the process.
std::string overflow_line(std::size_t panels, std::size_t glyphs, std::size_t arcs);

class SceneLayer {
 public:
  // Builds the three programs, the sampler and the pools in the GPU context (which must be current). Error: a
  // shader that does not compile or link. `raster` defaults to the system's rasterisers.
  static base::Result<SceneLayer> make(const gpu::GpuCtx& gpu, std::shared_ptr<Rasterizer> raster = {});

  // Fills the slots from the records for a surface of surface_width x surface_height pixels.
  SlotCounts prepare(const gpu::GpuCtx& gpu, std::span<const scene_render::Draw> draws, float surface_width,
                     float surface_height);
  // Draws the used slots into the bound framebuffer (its viewport and scissor set): panels, then arcs, then
  // glyphs.
  void draw(const SlotCounts& counts) const;

  const std::vector<GlyphSlot>& glyphs() const { return glyphs_; }

 private:
  SceneLayer() = default;

  std::vector<PanelSlot> panels_;
  std::vector<ArcSlot> arcs_;
  std::vector<GlyphSlot> glyphs_;
  gl::Program panel_program_;
  gl::Program arc_program_;
  gl::Program text_program_;
  gl::Sampler text_sampler_;
  gl::VertexArray vao_;
  std::shared_ptr<Rasterizer> raster_;
};

}  // namespace quon_render::render::scene
