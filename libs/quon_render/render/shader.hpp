#pragma once
// Compiling and linking the renderer's GLSL ES programs on the current context. A failure carries the driver's log.
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "quon_render/render/gl.hpp"

namespace quon_render::render::shader {

// Compiles one shader of `kind` (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER) from `sources` joined in order. A failure
// reads "el sombreador <name> no compila: <log>".
base::Result<gl::Shader> compile(GLenum kind, std::span<const char* const> sources, std::string_view name);

// Compiles both stages and links them into one program; a stage that does not compile fails as compile() does, a
// program that does not link reads "el sombreador <name> no enlaza: <log>". The shaders go with the program.
base::Result<gl::Program> program(std::span<const char* const> vertex, std::span<const char* const> fragment,
                                  std::string_view name);

}  // namespace quon_render::render::shader
