#pragma once
// The one pipeline that draws textured quads (screen tiles and window chrome): the unit square goes through
// the quad's homography with the homogeneous w left in clip space, so the rasteriser divides and texture
// coordinates are interpolated with perspective; corners are rounded with a mask that softens over one screen
// pixel; colour leaves premultiplied by the opacity and blends premultiplied.
//
// Its uniform block (std140, binding 0) is a QuadUniform (tiles.hpp): rows r0..r2 of the homography, geom
// (corner radius px, width px, height px, opacity) and screen (surface width px, surface height px, decode,
// flip). decode 1: the texture holds sRGB bytes in a format without an sRGB form (captured BGRA frames), the
// shader decodes them; 0: the sampler decodes (sRGB textures). flip 1: the texture was rendered by GL and
// stores its top row at t = 1.
#include "base/error.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"

namespace quon_render::render::quad_pipe {

// The uniform block's binding and the texture unit of the quad's texture.
inline constexpr GLuint kUniformBinding = 0;
inline constexpr GLuint kTextureUnit = 0;

class QuadPipe {
 public:
  // Builds the program, its vertex array and its sampler in the GPU context (which must be current). Error:
  // a shader that does not compile or link.
  static base::Result<QuadPipe> make(const gpu::GpuCtx& gpu);

  // Sets the pipeline's state for the draws that follow: program, premultiplied blending, no depth or culling,
  // the sampler on the quad's texture unit. The scissor test is left as it is.
  void bind() const;
  // Draws one quad (a 4-vertex triangle strip) with its uniform buffer and texture; `bind` came first.
  // `over_clear`: every pixel the quad can touch still holds the clear's opaque black. Blending over it would
  // leave the quad's colour and an alpha of 1, so the quad writes exactly that without blending, which spares
  // llvmpipe reading, decoding and blending the target under it (the picture is the same to the bit).
  void draw(GLuint uniform_buffer, GLuint texture, bool over_clear = false) const;

  GLuint program() const { return program_.get(); }
  GLuint sampler() const { return sampler_.get(); }

 private:
  QuadPipe() = default;
  gl::Program program_;
  gl::VertexArray vao_;
  gl::Sampler sampler_;
  GLint over_clear_ = -1;  // the location of the fragment shader's over_clear
};

}  // namespace quon_render::render::quad_pipe
