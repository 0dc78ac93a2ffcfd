#pragma once
// The GL headers the renderer uses (EGL 1.5 and OpenGL ES 3.0 with the extensions it asks for) and owning
// wrappers around GL object names. Desktop GL headers must never be included beside these.

// Without this, eglplatform.h pulls in Xlib, whose macros (None, Status, Success, Bool) break other headers.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// After gl3.h, which defines what the extension header builds on.
#include <GLES2/gl2ext.h>

#include <utility>

namespace quon_render::render::gl {

// One GL object name, deleted with `Delete` (a glDelete* of the current context) when the owner goes.
template <void (*Delete)(GLuint)>
class Name {
 public:
  Name() = default;
  explicit Name(GLuint id) : id_(id) {}
  Name(Name&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Name& operator=(Name&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  ~Name() { reset(); }

  GLuint get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset(GLuint id = 0) {
    if (id_ != 0) Delete(id_);
    id_ = id;
  }

 private:
  GLuint id_ = 0;
};

inline void delete_buffer(GLuint id) { glDeleteBuffers(1, &id); }
inline void delete_texture(GLuint id) { glDeleteTextures(1, &id); }
inline void delete_framebuffer(GLuint id) { glDeleteFramebuffers(1, &id); }
inline void delete_sampler(GLuint id) { glDeleteSamplers(1, &id); }
inline void delete_vertex_array(GLuint id) { glDeleteVertexArrays(1, &id); }
inline void delete_program(GLuint id) { glDeleteProgram(id); }
inline void delete_shader(GLuint id) { glDeleteShader(id); }

using Buffer = Name<delete_buffer>;
using Texture = Name<delete_texture>;
using Framebuffer = Name<delete_framebuffer>;
using Sampler = Name<delete_sampler>;
using VertexArray = Name<delete_vertex_array>;
using Program = Name<delete_program>;
using Shader = Name<delete_shader>;

}  // namespace quon_render::render::gl
