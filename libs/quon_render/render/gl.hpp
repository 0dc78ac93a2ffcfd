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

#include "base/handle.hpp"

namespace quon_render::render::gl {

// One GL object name, deleted with `Delete` (a glDelete* of the current context) when the owner goes.
template <void (*Delete)(GLuint)>
using Name = base::Handle<GLuint, Delete>;

// Owner: the glDelete* of each kind of object, one name at a time.
struct Delete {
  static void buffer(GLuint id) { glDeleteBuffers(1, &id); }
  static void texture(GLuint id) { glDeleteTextures(1, &id); }
  static void framebuffer(GLuint id) { glDeleteFramebuffers(1, &id); }
  static void sampler(GLuint id) { glDeleteSamplers(1, &id); }
  static void vertex_array(GLuint id) { glDeleteVertexArrays(1, &id); }
  static void program(GLuint id) { glDeleteProgram(id); }
  static void shader(GLuint id) { glDeleteShader(id); }
};

using Buffer = Name<Delete::buffer>;
using Texture = Name<Delete::texture>;
using Framebuffer = Name<Delete::framebuffer>;
using Sampler = Name<Delete::sampler>;
using VertexArray = Name<Delete::vertex_array>;
using Program = Name<Delete::program>;
using Shader = Name<Delete::shader>;

}  // namespace quon_render::render::gl
