/*
 * Draws a flat list of panels, arcs, texts and icons with three shader programs over fixed pools
 * of slots, each slot owning a uniform buffer. `SceneLayer::make` creates the programs and all the
 * buffers once. For each frame `prepare` copies the list into the slots, rasterising and uploading
 * a bitmap only where a slot's content changed, and returns how many slots of each kind are in
 * use. `draw` takes those counts and only binds and draws, so it shows whatever the last `prepare`
 * left in the slots. Glyph textures live on in their slots from frame to frame.
 */
#include "quon_render/render/scene.hpp"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <utility>

#include "base/log.hpp"
#include "base/num.hpp"
#include "quon_render/os.hpp"
#include "quon_render/render/shader.hpp"

namespace quon_render::render::scene {
namespace {

namespace sr = scene_render;

// The vertex stages map vertex 0..3 to the unit square's corners (0,0), (1,0), (0,1), (1,1) and surface pixels
// (y down) to clip space.
constexpr const char* kPanelBlock = R"(
layout(std140) uniform P {
  vec4 rect;
  vec4 fill;
  vec4 border;
  vec4 params;
  vec4 glow;
};
float quad_glow() { return glow.w; }
vec2 quad_viewport() { return params.zw; }
)";

// The vertex stage of panels and arcs: `rect` grown by the glow radius on every side, so the glow outside the
// shape is not clipped, and `local` in pixels from the shape's top-left corner. Each block names the glow radius
// (quad_glow) and the surface's size (quad_viewport) in its own fields.
constexpr const char* kGlowQuadVertex = R"(
out vec2 local;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  float g = max(quad_glow(), 0.0);
  vec2 size = rect.zw + 2.0 * g;
  vec2 p = rect.xy - vec2(g) + c * size;
  local = c * size - vec2(g);
  vec2 view = quad_viewport();
  gl_Position = vec4(2.0 * p.x / view.x - 1.0, 1.0 - 2.0 * p.y / view.y, 0.0, 1.0);
}
)";

constexpr const char* kPanelFragment = R"(
in vec2 local;
out vec4 colour;
// The glow's peak alpha: a thin ring, since a strong glow would cover the real world.
const float GLOW_PICO = 0.18;
void main() {
  float g = max(glow.w, 0.0);
  vec2 hs = rect.zw / 2.0;
  float corner = min(params.x, min(hs.x, hs.y));
  vec2 q = abs(local - hs) - (hs - corner);
  // The signed distance to the rounded rectangle, negative inside. The inside term keeps it exact away from
  // the corners: without it every point inside would be at -corner, a square panel half transparent and a
  // border wider than the corner radius would cover the whole panel.
  float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - corner;
  if (d > g + 0.5) discard;
  if (d > 0.5) {
    float t = 1.0 - clamp(d / max(g, 0.001), 0.0, 1.0);
    colour = vec4(pow(glow.rgb, vec3(2.2)), t * t * GLOW_PICO);
    return;
  }
  float aa = 1.0 - smoothstep(-0.75, 0.75, d);
  vec4 c = (params.y > 0.0 && d > -params.y) ? border : fill;
  colour = vec4(pow(c.rgb, vec3(2.2)), c.a * aa);
}
)";

// `arc` holds the ring's radius, the stroke width and the start and end angles in radians. The
// surface size sits in params.xy here but in params.zw for panels, which is why the shared vertex
// stage asks through functions.
constexpr const char* kArcBlock = R"(
layout(std140) uniform P {
  vec4 rect;
  vec4 color;
  vec4 arc;
  vec4 params;
};
float quad_glow() { return params.z; }
vec2 quad_viewport() { return params.xy; }
)";

// `ring` is the distance outside the stroke: with radius 50 and stroke 8, a point 53 from the
// centre gives 3 - 4 = -1, inside. `mod` lets an arc cross angle 0: from 5.5 to 7.0, a point at
// 0.5 gives -5.0, wrapped to about 1.28, which is within the span of 1.5 and is kept. An end below
// the start draws nothing, since the wrapped angle is never negative. The ends are cut hard,
// without softening.
constexpr const char* kArcFragment = R"(
in vec2 local;
out vec4 colour;
const float ARC_GLOW_PICO = 0.30;
void main() {
  float g = max(params.z, 0.0);
  vec2 p = local - rect.zw / 2.0;
  float ring = abs(length(p) - arc.x) - arc.y / 2.0;
  if (ring > g + 0.75) discard;
  // The angular cut comes before the glow: 0 along +x, clockwise since y points down.
  float rel = mod(atan(p.y, p.x) - arc.z, 6.2831853);
  if (rel > arc.w - arc.z) discard;
  vec3 lin = pow(color.rgb, vec3(2.2));
  if (ring > 0.75) {
    float t = 1.0 - clamp(ring / max(g, 0.001), 0.0, 1.0);
    colour = vec4(lin, t * t * color.a * ARC_GLOW_PICO);
    return;
  }
  float aa = 1.0 - smoothstep(-0.75, 0.75, ring);
  colour = vec4(lin, color.a * aa);
}
)";

// Three vec4, 48 bytes. params.xy is the surface size and params.z the halo strength, where 0
// turns the halo off.
constexpr const char* kTextBlock = R"(
layout(std140) uniform P {
  vec4 rect;
  vec4 color;
  vec4 params;
};
)";

// The rectangle is not grown as it is for panels, so a halo shows only as far as the bitmap's own
// margin around the glyphs. On a surface 1920 wide, x = 480 lands at clip x = -0.5.
constexpr const char* kTextVertex = R"(
out vec2 uv;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec2 p = rect.xy + c * rect.zw;
  uv = c;
  gl_Position = vec4(2.0 * p.x / params.x - 1.0, 1.0 - 2.0 * p.y / params.y, 0.0, 1.0);
}
)";

// Bitmaps hold their top row first, at t = 0, like the quad's top edge.
constexpr const char* kTextFragment = R"(
uniform sampler2D glyph;
in vec2 uv;
out vec4 colour;
const float HALO_PX = 1.0;
const float HALO_PICO = 0.35;
void main() {
  float coverage = texture(glyph, uv).a * color.a;
  vec3 lin = pow(color.rgb, vec3(2.2));
  if (params.z <= 0.0) {
    colour = vec4(lin * coverage, coverage);
    return;
  }
  vec2 st = vec2(HALO_PX) / max(rect.zw, vec2(1.0));
  // The largest neighbour, not the mean, so diagonals keep their halo.
  float m = texture(glyph, uv + vec2(1.0, 0.0) * st).a;
  m = max(m, texture(glyph, uv + vec2(-1.0, 0.0) * st).a);
  m = max(m, texture(glyph, uv + vec2(0.0, 1.0) * st).a);
  m = max(m, texture(glyph, uv + vec2(0.0, -1.0) * st).a);
  m = max(m, texture(glyph, uv + vec2(0.7, 0.7) * st).a);
  m = max(m, texture(glyph, uv + vec2(-0.7, 0.7) * st).a);
  m = max(m, texture(glyph, uv + vec2(0.7, -0.7) * st).a);
  m = max(m, texture(glyph, uv + vec2(-0.7, -0.7) * st).a);
  // Light, only outside the glyph.
  float halo = m * params.z * HALO_PICO * (1.0 - coverage);
  colour = vec4(lin * coverage + vec3(halo), coverage + halo);
}
)";

// Links one pipeline from a common head, the uniform block and the stage's body. Both stages get
// the same block text, so their declarations of P cannot differ, which linking requires.
// `block_size` is the size of the C++ struct that will be copied into the block.
base::Result<gl::Program> program(const gpu::GpuCtx& gpu, const char* block, const char* vertex, const char* fragment,
                                  GLint block_size, std::string_view name) {
  // `#version` has to open the shader source, so this piece goes first in both lists.
  constexpr const char* kHead = "#version 300 es\nprecision highp float;\n";
  const char* vs[] = {kHead, block, vertex};
  const char* fs[] = {kHead, block, fragment};
  auto prog = shader::program(vs, fs, name);
  if (!prog) return prog;
  const GLuint p = prog->get();
  const GLuint index = glGetUniformBlockIndex(p, "P");
  GLint size = 0;
  // A missing block leaves the size at 0 and fails the comparison below, so an invalid index never
  // reaches the binding call.
  if (index != GL_INVALID_INDEX) glGetActiveUniformBlockiv(p, index, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
  if (size != block_size) {
    return base::fail(base::ErrorKind::Internal, fmt::format("el bloque de {} no mide {} bytes", name, block_size));
  }
  glUniformBlockBinding(p, index, kUniformBinding);
  if (const gpu::Device* d = gpu.device()) d->label(GL_PROGRAM_KHR, p, name);
  return prog;
}

// Allocates storage without contents: a buffer must be filled by `write` before a draw reads it.
// The buffer stays bound on return, and `make` unbinds the last one.
gl::Buffer uniform_buffer(const gpu::GpuCtx& gpu, GLsizeiptr size, std::string_view label) {
  GLuint b = 0;
  glGenBuffers(1, &b);
  glBindBuffer(GL_UNIFORM_BUFFER, b);
  glBufferData(GL_UNIFORM_BUFFER, size, nullptr, GL_DYNAMIC_DRAW);
  if (const gpu::Device* d = gpu.device()) d->label(GL_BUFFER_KHR, b, label);
  return gl::Buffer(b);
}

// Copies the struct byte for byte, so U must match the std140 layout of its shader block and fit
// the size the buffer was created with. Leaves the buffer bound; `prepare` unbinds it at the end.
template <class U>
void write(const gl::Buffer& buffer, const U& u) {
  glBindBuffer(GL_UNIFORM_BUFFER, buffer.get());
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof u, &u);
}

std::array<float, 4> rect4(const sr::Rect& r) { return {r.x, r.y, r.width, r.height}; }
std::array<float, 4> rgba4(const sr::Rgba& c) { return {c.r, c.g, c.b, c.a}; }

// Set by the first overflow of any scene layer: the line is written once per process.
std::atomic<bool> g_overflow_reported{false};

// The default rasteriser: passes each request on to the operating system layer, whose empty answer
// makes the slot draw nothing.
class SystemRasterizer final : public Rasterizer {
 public:
  std::optional<std::vector<std::uint8_t>> text(std::string_view text, std::uint32_t width, std::uint32_t height,
                                                std::uint8_t align, double size) override {
    return os::rasterize_text(text, width, height, align, size);
  }
  std::optional<std::vector<std::uint8_t>> icon(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                double size) override {
    return os::rasterize_icon(name, width, height, size);
  }
};

// Sets icon keys apart from text keys: the icon `mic` is stored as `icon:mic`, so a slot holding
// it is not reused for the text `mic`.
constexpr std::string_view kIconKey = "icon:";

// Compares without building the prefixed string, since it runs for glyph slots on every frame. The
// length test matters: it makes the prefix and the suffix meet exactly, as in `icon:mic`, where 5
// + 3 = 8.
bool key_is(const std::string& key, bool icon, std::string_view text) {
  if (!icon) return key == text;
  return key.size() == kIconKey.size() + text.size() && key.starts_with(kIconKey) && key.ends_with(text);
}

}  // namespace

// One instance for the whole process, created at the first call; the language makes that
// initialisation safe across threads.
std::shared_ptr<Rasterizer> system_rasterizer() {
  static const std::shared_ptr<Rasterizer> r = std::make_shared<SystemRasterizer>();
  return r;
}

// The first value is the strength the text shader reads: a halo of 0.5 gives 0.425. Zero, negative
// and NaN inputs all fail the test and turn the halo off.
std::array<float, 2> halo_params(float halo) {
  if (halo > 0) return {0.85f * halo, 8.0f};
  return {0.0f, 0.0f};
}

// The counts are those the scene asked for, not those drawn, so a figure above its limit shows
// which kind overflowed and by how much.
std::string overflow_line(std::size_t panels, std::size_t glyphs, std::size_t arcs) {
  return fmt::format(
      "[quon][escena] no cabe: {}/{} paneles, {}/{} glifos, {}/{} arcos. Lo que sobra NO se dibuja — si ves una pieza "
      "sin fondo, es esto.",
      panels, kPanelSlots, glyphs, kGlyphSlots, arcs, kArcSlots);
}

// A null `raster` selects the system one. An error at any step returns early, and the objects made
// so far are released with the local layer.
base::Result<SceneLayer> SceneLayer::make(const gpu::GpuCtx& gpu, std::shared_ptr<Rasterizer> raster) {
  if (!gpu.make_current()) return base::fail(base::ErrorKind::Unsupported, "el contexto OpenGL ES no se pudo activar");
  SceneLayer s;
  s.raster_ = raster != nullptr ? std::move(raster) : system_rasterizer();

  auto panel = program(gpu, kPanelBlock, kGlowQuadVertex, kPanelFragment, sizeof(PanelUniform), "panel-pipeline");
  if (!panel) return std::unexpected(panel.error());
  s.panel_program_ = std::move(*panel);
  s.panels_.resize(kPanelSlots);
  // Each slot gets its own buffer, so `prepare` can fill all of them before `draw` issues the
  // first call; one shared buffer would hold only the last panel.
  for (PanelSlot& p : s.panels_) p.uniform = uniform_buffer(gpu, sizeof(PanelUniform), "panel-uniform");

  auto arc = program(gpu, kArcBlock, kGlowQuadVertex, kArcFragment, sizeof(ArcUniform), "arc-pipeline");
  if (!arc) return std::unexpected(arc.error());
  s.arc_program_ = std::move(*arc);
  s.arcs_.resize(kArcSlots);
  for (ArcSlot& a : s.arcs_) a.uniform = uniform_buffer(gpu, sizeof(ArcUniform), "arc-uniform");

  auto text = program(gpu, kTextBlock, kTextVertex, kTextFragment, sizeof(TextUniform), "text-pipeline");
  if (!text) return std::unexpected(text.error());
  s.text_program_ = std::move(*text);
  // The sampler uniform keeps its unit for the program's lifetime, so it is set once here, with
  // the program current as `glUniform1i` needs.
  glUseProgram(s.text_program_.get());
  glUniform1i(glGetUniformLocation(s.text_program_.get(), "glyph"), static_cast<GLint>(kGlyphUnit));
  glUseProgram(0);

  s.text_sampler_ = gpu::make_sampler(gpu, GL_LINEAR_MIPMAP_NEAREST, "text-sampler");

  s.glyphs_.resize(kGlyphSlots);
  for (GlyphSlot& g : s.glyphs_) g.uniform = uniform_buffer(gpu, sizeof(TextUniform), "text-uniform");
  glBindBuffer(GL_UNIFORM_BUFFER, 0);

  // No attributes are attached: the shaders derive the corners from gl_VertexID.
  GLuint vao = 0;
  glGenVertexArrays(1, &vao);
  s.vao_.reset(vao);
  return s;
}

// Fills slots in list order within each kind. Draws past a kind's limit are skipped while the
// other kinds go on, so the counts returned never exceed the pools. It uploads to GL, so the
// context must be current.
SlotCounts SceneLayer::prepare(const gpu::GpuCtx& gpu, std::span<const scene_render::Draw> draws, float surface_width,
                               float surface_height) {
  std::size_t panels = 0;
  std::size_t glyphs = 0;
  std::size_t arcs = 0;
  for (const sr::Draw& d : draws) {
    switch (d.kind()) {
      case sr::DrawKind::Panel:
        ++panels;
        break;
      case sr::DrawKind::Arc:
        ++arcs;
        break;
      case sr::DrawKind::Text:
      case sr::DrawKind::Icon:
        ++glyphs;
        break;
    }
  }
  // `exchange` is reached only on an overflow, so a frame that fits does not use up the single
  // report.
  if ((panels > kPanelSlots || glyphs > kGlyphSlots || arcs > kArcSlots) && !g_overflow_reported.exchange(true)) {
    base::write_line(2, overflow_line(panels, glyphs, arcs));
  }

  const gpu::Device* device = gpu.device();
  // Without a device the limit is 0, and since a glyph is at least 1 pixel wide, no bitmap is then
  // made.
  const auto max_side = static_cast<std::uint32_t>(device != nullptr ? std::max(device->max_texture_size(), 0) : 0);
  SlotCounts n;
  for (const sr::Draw& d : draws) {
    if (const sr::PanelDraw* p = d.get<sr::PanelDraw>()) {
      if (n.panels >= kPanelSlots) continue;
      PanelUniform u;
      u.rect = rect4(p->rect);
      u.fill = rgba4(p->fill);
      u.border = rgba4(p->border_colour);
      // The order follows the shader: radius and border width first, then the surface size. Arcs
      // put the surface size first.
      u.params = {p->radius, p->border, surface_width, surface_height};
      u.glow = {p->glow_colour.r, p->glow_colour.g, p->glow_colour.b, p->glow_radius};
      write(panels_[n.panels++].uniform, u);
    } else if (const sr::ArcDraw* a = d.get<sr::ArcDraw>()) {
      if (n.arcs >= kArcSlots) continue;
      ArcUniform u;
      u.rect = rect4(a->rect);
      u.color = rgba4(a->colour);
      u.arc = {a->ring_radius, a->stroke, a->start, a->end};
      u.params = {surface_width, surface_height, a->glow_radius, 0};
      write(arcs_[n.arcs++].uniform, u);
    } else {
      // What is neither panel nor arc is a text or an icon, so when `i` is null, `t` is the one
      // that is set.
      if (n.glyphs >= kGlyphSlots) continue;
      const sr::TextDraw* t = d.get<sr::TextDraw>();
      const sr::IconDraw* i = d.get<sr::IconDraw>();
      const bool icon = i != nullptr;
      const sr::Rect& r = icon ? i->rect : t->rect;
      const std::string_view text = icon ? std::string_view(i->name) : std::string_view(t->text);
      // `fmax` returns 1 for a NaN or for anything smaller than 1, so a texture side is never 0.
      // Only the bitmap's size is adjusted; the quad keeps the original rectangle.
      const auto w = base::sat_cast<std::uint32_t>(std::fmax(r.width, 1.0f));
      const auto h = base::sat_cast<std::uint32_t>(std::fmax(r.height, 1.0f));
      // Slots go by position, not by content: a new text at the head of the list shifts the later
      // ones, and each that no longer matches its slot is rasterised again.
      GlyphSlot& slot = glyphs_[n.glyphs++];
      const std::uint8_t align = icon ? 0 : t->align;
      const float size = icon ? i->size : t->size;
      // Alignment and font size count too: a bitmap of the same text laid out otherwise is another picture.
      const bool cached = slot.texture && slot.width == w && slot.height == h && slot.align == align &&
                          std::bit_cast<std::uint32_t>(slot.size) == std::bit_cast<std::uint32_t>(size) &&
                          key_is(slot.key, icon, text);
      // The font size was compared by its bits, so even a NaN equals itself and does not defeat
      // the cache. Position, colour and halo are left out of the test because they travel in the
      // uniform.
      if (!cached) {
        std::optional<std::vector<std::uint8_t>> bitmap;
        // A side beyond the context's limit could not be uploaded, so the rasteriser is not even
        // asked.
        if (w <= max_side && h <= max_side) {
          bitmap = icon ? raster_->icon(text, w, h, size) : raster_->text(text, w, h, align, size);
        }
        // The upload reads w * h * 4 bytes from the pointer, so a shorter buffer would be read
        // past its end: 200x50 must come as exactly 40000 bytes. The product is widened to size_t
        // before multiplying.
        if (bitmap && bitmap->size() == std::size_t{w} * h * 4) {
          GLuint tex = 0;
          glGenTextures(1, &tex);
          glBindTexture(GL_TEXTURE_2D, tex);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);  // one level: complete under a mipmap filter
          // Unpack settings belong to the context, and a row length left by another upload would
          // skew this one.
          glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
          glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
          glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                       GL_UNSIGNED_BYTE, bitmap->data());
          glBindTexture(GL_TEXTURE_2D, 0);
          if (device != nullptr) device->label(GL_TEXTURE, tex, "glyph-tex");
          slot.texture.reset(tex);
          slot.width = w;
          slot.height = h;
          slot.align = align;
          slot.size = size;
          slot.key = icon ? std::string(kIconKey) + std::string(text) : std::string(text);
        } else {
          // Without a bitmap the slot draws nothing: its old bitmap would show another text.
          slot.texture.reset();
          // With no texture the slot cannot count as cached, so the next `prepare` asks the
          // rasteriser again.
          slot.key.clear();
          slot.width = 0;
          slot.height = 0;
        }
      }
      const float halo = icon ? i->halo : t->halo;
      const std::array<float, 2> hp = halo_params(halo);
      TextUniform u;
      u.rect = rect4(r);
      u.color = rgba4(icon ? i->colour : t->colour);
      u.params = {surface_width, surface_height, hp[0], hp[1]};
      // Written on every frame, even on a cache hit or a failed bitmap. A failed slot still
      // counts, and `draw` passes over it.
      write(slot.uniform, u);
    }
  }
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  return n;
}

// Takes the counts of the latest `prepare`. The kinds are layered as panels, arcs, then glyphs,
// whatever their order in the list, so a panel listed after a text still lies under it; list order
// decides only within a kind. Sets the state it needs except the scissor, and leaves blending on
// and its last program and vertex array bound.
void SceneLayer::draw(const SlotCounts& counts) const {
  glBindVertexArray(vao_.get());
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  // The scissor is the caller's: a frame may be drawn again only in part.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glEnable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  // Panels and arcs: straight alpha.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // The loop tests the pool size as well as the count, so default-constructed or stale counts
  // cannot index past the slots.
  glUseProgram(panel_program_.get());
  for (std::uint32_t k = 0; k < counts.panels && k < panels_.size(); ++k) {
    glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, panels_[k].uniform.get());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  glUseProgram(arc_program_.get());
  for (std::uint32_t k = 0; k < counts.arcs && k < arcs_.size(); ++k) {
    glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, arcs_[k].uniform.get());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // Glyphs: premultiplied.
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // The blend function changed just above because the text shader has already multiplied its
  // colour by coverage; straight alpha would apply it twice and darken the edges.
  glUseProgram(text_program_.get());
  glActiveTexture(GL_TEXTURE0 + kGlyphUnit);
  glBindSampler(kGlyphUnit, text_sampler_.get());
  for (std::uint32_t k = 0; k < counts.glyphs && k < glyphs_.size(); ++k) {
    const GlyphSlot& g = glyphs_[k];
    // The slot's rasterisation failed, so there is nothing to sample.
    if (!g.texture) continue;
    glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, g.uniform.get());
    glBindTexture(GL_TEXTURE_2D, g.texture.get());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // Left bound, this sampler would override the settings of any texture drawn later on the same
  // unit.
  glBindSampler(kGlyphUnit, 0);
}

}  // namespace quon_render::render::scene
