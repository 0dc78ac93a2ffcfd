/*
 * Turns GLSL source pieces into shader objects and links a vertex and a fragment stage into a
 * program that the caller then owns. Success is read from the driver's status after each compile
 * and link, and a failure comes back as an Internal error carrying its log.
 */
#include "quon_render/render/shader.hpp"

#include <fmt/format.h>

namespace quon_render::render::shader {

base::Result<gl::Shader> compile(GLenum kind, std::span<const char* const> sources, std::string_view name) {
  gl::Shader s(glCreateShader(kind));
  // With no length array, each piece must end in a null byte.
  glShaderSource(s.get(), static_cast<GLsizei>(sources.size()), sources.data(), nullptr);
  glCompileShader(s.get());
  GLint ok = 0;
  glGetShaderiv(s.get(), GL_COMPILE_STATUS, &ok);
  if (ok == 0) {
    // A longer log is cut to 1023 characters and its terminator.
    char log[1024] = {};
    glGetShaderInfoLog(s.get(), sizeof log, nullptr, log);
    return base::fail(base::ErrorKind::Internal, fmt::format("el sombreador {} no compila: {}", name, log));
  }
  return s;
}

base::Result<gl::Program> program(std::span<const char* const> vertex, std::span<const char* const> fragment,
                                  std::string_view name) {
  auto vs = compile(GL_VERTEX_SHADER, vertex, name);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, fragment, name);
  if (!fs) return std::unexpected(fs.error());
  gl::Program prog(glCreateProgram());
  const GLuint p = prog.get();
  glAttachShader(p, vs->get());
  glAttachShader(p, fs->get());
  glLinkProgram(p);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (ok == 0) {
    char log[1024] = {};
    glGetProgramInfoLog(p, sizeof log, nullptr, log);
    return base::fail(base::ErrorKind::Internal, fmt::format("el sombreador {} no enlaza: {}", name, log));
  }
  return prog;
}

}  // namespace quon_render::render::shader
