/*
 * Builds and drives the OpenGL ES program that draws one textured quad from four corners computed
 * in the shader, with the per-quad geometry, opacity and flags read from a uniform block. `make`
 * compiles both stages, checks the block's size and fixes the binding point and texture unit.
 * `bind` sets the state shared by a run of quads, and `draw` depends on it: it writes a uniform of
 * the current program and expects blending to be on. Each `draw` leaves both as `bind` set them,
 * so quads can follow one another without binding again.
 */
#include "quon_render/render/quad_pipe.hpp"

#include <string>
#include <utility>

#include "quon_render/render/shader.hpp"

namespace quon_render::render::quad_pipe {
namespace {

// Leaving w undivided keeps the perspective: on a surface 1000 wide, x = 500 with w = 2 gives clip
// x = 1 - 2 = -1, which the rasteriser divides to -0.5, the place of pixel 250.
constexpr const char* kVertex = R"(#version 300 es
layout(std140) uniform U {
  vec4 r0;
  vec4 r1;
  vec4 r2;
  vec4 geom;
  vec4 screen;
};
out vec2 uv;
void main() {
  // Vertices 0..3: (0,0), (1,0), (0,1), (1,1).
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  vec3 p = vec3(c, 1.0);
  float x = dot(r0.xyz, p);
  float y = dot(r1.xyz, p);
  float w = dot(r2.xyz, p);
  // Surface pixels (y down) to clip space, without dividing by w.
  gl_Position = vec4(2.0 * x / screen.x - w, w - 2.0 * y / screen.y, 0.0, w);
  uv = c;
}
)";

// The radius is held to half the shorter side: a 200x100 quad asking for 80 gets 50. `fwidth(d)`
// is the change of the distance over one screen pixel, so the soft edge keeps its width at any
// scale. Radius 0 skips the mask altogether. The opacity multiplies all four channels, as
// premultiplied blending needs.
constexpr const char* kFragment = R"(#version 300 es
precision highp float;
layout(std140) uniform U {
  vec4 r0;
  vec4 r1;
  vec4 r2;
  vec4 geom;
  vec4 screen;
};
uniform sampler2D tex;
// 1 when drawn without blending over the clear's opaque black: premultiplied "over" leaves the colour as it is
// and the alpha at 1, so the fragment writes just that.
uniform float over_clear;
in vec2 uv;
out vec4 colour;
// The sRGB curve. Above 0.04045, ((c + 0.055) / 1.055)^2.4 as a degree-6 polynomial (Chebyshev fit on
// [0.04045, 1]): within 1e-5, a thirtieth of a level once written back to the sRGB target, and a third of
// pow's cost on llvmpipe, where this decode was a third of a tile's shading.
vec3 decode(vec3 c) {
  vec3 t = c * 2.08431029 - 1.08431041;
  vec3 p = -0.000575181388 * t + 0.00142183027;
  p = p * t - 0.00367375556;
  p = p * t + 0.0300854575;
  p = p * t + 0.272576869;
  p = p * t + 0.466921061;
  p = p * t + 0.233240902;
  return mix(c / 12.92, p, step(0.04045, c));
}
void main() {
  vec2 st = screen.w > 0.5 ? vec2(uv.x, 1.0 - uv.y) : uv;
  vec4 c = texture(tex, st);
  if (screen.z > 0.5) c.rgb = decode(c.rgb);
  float a = geom.w;
  if (geom.x > 0.0) {
    vec2 size = geom.yz;
    vec2 hs = size / 2.0;
    float corner = min(geom.x, min(hs.x, hs.y));
    vec2 q = abs(uv * size - hs) - (hs - corner);
    float d = length(max(q, 0.0)) - corner;
    a *= clamp(0.5 - d / max(fwidth(d), 0.0001), 0.0, 1.0);
  }
  colour = c * a;
  if (over_clear > 0.5) colour.a = 1.0;
}
)";

}  // namespace

base::Result<QuadPipe> QuadPipe::make(const gpu::GpuCtx& gpu) {
  if (!gpu.make_current()) return base::fail(base::ErrorKind::Unsupported, "el contexto OpenGL ES no se pudo activar");
  auto prog = shader::program({&kVertex, 1}, {&kFragment, 1}, "de cuadros");
  if (!prog) return std::unexpected(prog.error());

  QuadPipe q;
  q.program_ = std::move(*prog);
  const GLuint p = q.program_.get();
  const GLuint block = glGetUniformBlockIndex(p, "U");
  if (block == GL_INVALID_INDEX) return base::fail(base::ErrorKind::Internal, "el sombreador de cuadros no tiene U");
  GLint block_size = 0;
  glGetActiveUniformBlockiv(p, block, GL_UNIFORM_BLOCK_DATA_SIZE, &block_size);
  // Five vec4 of 16 bytes each make 80 under std140. A block of another size would read the
  // callers' buffers at wrong offsets, so it is refused here.
  if (block_size != 80) return base::fail(base::ErrorKind::Internal, "el bloque U no mide 80 bytes");
  glUniformBlockBinding(p, block, kUniformBinding);
  // `glUniform*` writes to the program in use, so it has to be current while the defaults are set.
  glUseProgram(p);
  glUniform1i(glGetUniformLocation(p, "tex"), static_cast<GLint>(kTextureUnit));
  q.over_clear_ = glGetUniformLocation(p, "over_clear");
  glUniform1f(q.over_clear_, 0.0f);
  glUseProgram(0);

  // The corners come from gl_VertexID, so this vertex array carries no attributes.
  GLuint v = 0;
  glGenVertexArrays(1, &v);
  q.vao_.reset(v);
  // Every texture a quad samples has one level, so a mipmap filter would only add llvmpipe's per-pixel level
  // selection to the same bilinear fetch.
  q.sampler_ = gpu::make_sampler(gpu, GL_LINEAR, "quad-sampler");

  if (const gpu::Device* d = gpu.device()) {
    d->label(GL_PROGRAM_KHR, p, "quad-pipeline");
    d->label(GL_VERTEX_ARRAY_KHR, v, "quad-vertices");
  }
  return q;
}

void QuadPipe::bind() const {
  glUseProgram(program_.get());
  glBindVertexArray(vao_.get());
  glEnable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  // The scissor is the caller's: a frame may be drawn again only in part.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // A sampler object overrides the texture's own filter and wrap settings, and stays on the unit
  // until another is bound there.
  glBindSampler(kTextureUnit, sampler_.get());
}

void QuadPipe::draw(GLuint uniform_buffer, GLuint texture, bool over_clear) const {
  glBindBufferBase(GL_UNIFORM_BUFFER, kUniformBinding, uniform_buffer);
  glActiveTexture(GL_TEXTURE0 + kTextureUnit);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Over opaque black, blending would give colour c + 0 * (1 - a) = c and alpha a + 1 * (1 - a) =
  // 1, which is what the shader writes directly.
  if (over_clear) {
    glDisable(GL_BLEND);
    glUniform1f(over_clear_, 1.0f);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (over_clear) {
    glEnable(GL_BLEND);
    glUniform1f(over_clear_, 0.0f);
  }
}

}  // namespace quon_render::render::quad_pipe
