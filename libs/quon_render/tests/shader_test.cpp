/*
 * Compiles and links small shaders on an offscreen context and checks both the working path and
 * the wording of the errors. The program tests go from a good pair to pairs that fail in the
 * vertex stage, the fragment stage and the link; the compile test checks that several sources are
 * joined in the given order. Each test makes its context current before any GL call.
 */
#include "quon_render/render/shader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl_fixture.hpp"

namespace {

namespace shader = quon_render::render::shader;

// Needs no vertex buffer: ids 0 to 3 give uv (0,0), (1,0), (0,1) and (1,1). The version directive
// has to open the source, so the text starts right after the raw string's parenthesis.
constexpr const char* kVertex = R"(#version 300 es
out vec2 uv;
void main() {
  uv = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(uv, 0.0, 1.0);
}
)";
constexpr const char* kFragment = R"(#version 300 es
precision highp float;
in vec2 uv;
out vec4 colour;
void main() { colour = vec4(uv, 0.0, 1.0); }
)";
// Compiles, but reads a varying the vertex stage writes with another type: the link fails.
constexpr const char* kFragmentOtherType = R"(#version 300 es
precision highp float;
in vec3 uv;
out vec4 colour;
void main() { colour = vec4(uv, 1.0); }
)";
constexpr const char* kBroken = "#version 300 es\nvoid main() { no_such_thing = 1; }\n";

TEST(ShaderProgram, LinksOrNamesTheStageThatFailedWithTheDriversLog) {
  auto o = quon_render::gl_fixture::Offscreen::make(4, 4);
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->gpu().make_current());

  // Each stage takes a list of sources, here one pointer long. The last argument is the name that
  // the error messages below repeat.
  auto good = shader::program({&kVertex, 1}, {&kFragment, 1}, "de prueba");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_TRUE(*good);
  GLint linked = 0;
  glGetProgramiv(good->get(), GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);

  struct Case {
    const char* vertex;
    const char* fragment;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {kBroken, kFragment, "el sombreador de prueba no compila: "},
      {kVertex, kBroken, "el sombreador de prueba no compila: "},
      {kVertex, kFragmentOtherType, "el sombreador de prueba no enlaza: "},
  };
  for (const Case& c : cases) {
    auto p = shader::program({&c.vertex, 1}, {&c.fragment, 1}, "de prueba");
    ASSERT_FALSE(p.has_value()) << c.prefix;
    const std::string& m = p.error().message;
    // Searching backwards from position 0 can only match at the start, so this reads as "starts
    // with".
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    EXPECT_GT(m.size(), c.prefix.size()) << "no log from the driver: " << m;
  }
}

TEST(ShaderCompile, JoinsTheSourcesInOrder) {
  auto o = quon_render::gl_fixture::Offscreen::make(4, 4);
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->gpu().make_current());
  // No part is a whole shader by itself; only the joined text compiles.
  const char* parts[] = {"#version 300 es\n", "precision highp float;\nout vec4 colour;\n",
                         "void main() { colour = vec4(1.0); }\n"};
  EXPECT_TRUE(shader::compile(GL_FRAGMENT_SHADER, parts, "de partes").has_value());
  // The version line anywhere but first is an error.
  const char* swapped[] = {parts[1], parts[0], parts[2]};
  auto bad = shader::compile(GL_FRAGMENT_SHADER, swapped, "de partes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("el sombreador de partes no compila: ", 0), 0u) << bad.error().message;
}

}  // namespace
