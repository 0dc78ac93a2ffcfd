#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "quon_os/damage.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/guide.hpp"
#include "quon_render/os.hpp"
#include "quon_render/render/chrome.hpp"
#include "quon_render/render/compositor.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/render/shader.hpp"
#include "quon_render/render/tiles.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "vorta/chrome_state.hpp"
#include "vorta/widgets/toast.hpp"
#include "vorta/widgets/window_chrome_scene.hpp"

namespace {

using quon_render::space::PointerIn;
using quon_render::space::Space;

// Reports the heap allocations per iteration next to the time.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(base::testing::allocation_count()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(base::testing::allocation_count() - start_);
    state_.counters["allocs/iter"] = n / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

float measure(std::string_view text, float size) { return static_cast<float>(text.size()) * size * 0.5f; }

// A space-kind space of `count` monitors (one per slot), the pointer resting on the front one with its chrome
// open, after a few frames so that every chrome has been built once.
struct Setup {
  Space space{1920, 1080, 1400, true, 1, measure};
  std::uint64_t now = 0;
  PointerIn pointer{{960, 540}, 1, 0};

  explicit Setup(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) space.add_monitor(100 + i, 1920, 1080, i + 1, std::nullopt);
    for (int i = 0; i < 4; ++i) frame();
  }
  quon_render::space::TickOut frame() {
    now += 16;
    return space.tick({2.0f, -1.0f, 0.0f}, now, pointer);
  }
};

// The steady frame: the pointer present and still, no chrome scene rebuilt.
void BM_SpaceTickSteady(benchmark::State& state) {
  Setup s(static_cast<std::uint32_t>(state.range(0)));
  std::size_t scenes = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto out = s.frame();
      for (const auto& w : out.windows) scenes += w.chrome_scene ? 1 : 0;
      benchmark::DoNotOptimize(out.windows.data());
    }
  }
  state.counters["scenes/iter"] = static_cast<double>(scenes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpaceTickSteady)->ArgName("monitors")->Arg(3)->Arg(10);

// The frame after the chrome inputs were dropped (pointer input reappearing, a re-layout): every window's
// chrome scene is built again; the chrome configurations stay cached.
void BM_SpaceTickRebuild(benchmark::State& state) {
  Setup s(static_cast<std::uint32_t>(state.range(0)));
  std::size_t scenes = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      s.space.views.clear();
      auto out = s.frame();
      for (const auto& w : out.windows) scenes += w.chrome_scene ? 1 : 0;
      benchmark::DoNotOptimize(out.windows.data());
    }
  }
  state.counters["scenes/iter"] = static_cast<double>(scenes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpaceTickRebuild)->ArgName("monitors")->Arg(3)->Arg(10);

// ---- GPU, offscreen on llvmpipe: a 1920 x 1080 sRGB target, three 1080p tiles side by side in perspective.

struct GpuSetup {
  std::unique_ptr<quon_render::render::gpu::GpuCtx> gpu;
  std::unique_ptr<quon_render::render::quad_pipe::QuadPipe> pipe;
  std::unique_ptr<quon_render::render::tiles::TileLayer> tiles;
  std::map<std::uint32_t, std::pair<std::uint64_t, quon_render::port::FrameRef>> newest;
  std::string error;

  GpuSetup() {
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto g = quon_render::render::gpu::GpuCtx::offscreen(1920, 1080);
    if (!g) {
      error = g.error().message;
      return;
    }
    gpu = std::make_unique<quon_render::render::gpu::GpuCtx>(std::move(*g));
    auto p = quon_render::render::quad_pipe::QuadPipe::make(*gpu);
    if (!p) {
      error = p.error().message;
      return;
    }
    pipe = std::make_unique<quon_render::render::quad_pipe::QuadPipe>(std::move(*p));
    tiles = std::make_unique<quon_render::render::tiles::TileLayer>(
        [this](std::uint32_t d) -> std::optional<std::pair<std::uint64_t, quon_render::port::FrameRef>> {
          const auto it = newest.find(d);
          if (it == newest.end()) return std::nullopt;
          return it->second;
        });
    for (std::uint32_t d = 1; d <= 3; ++d) {
      tiles->add(*gpu, d);
      const float x = 40.0f + static_cast<float>(d - 1) * 620.0f;
      quon_render::QuadPlacement p;
      p.visible = true;
      p.corners = {quon_render::SurfacePoint{x, 300}, {x + 600, 280}, {x + 600, 640}, {x, 620}};
      p.width_px = 600;
      p.height_px = 340;
      p.radius_px = 9;
      p.opacity = 1;
      tiles->place(*gpu, d, p);
      frame(d, static_cast<std::uint8_t>(d * 40));
    }
    tiles->update(*gpu, *pipe);
  }

  // A new 1080p frame for display d.
  void frame(std::uint32_t d, std::uint8_t grey) {
    auto& n = newest[d];
    n = {n.first + 1, quon_render::testing::pattern_frame(1920, 1080, 0, [grey](std::uint32_t x, std::uint32_t y) {
           return std::array<std::uint8_t, 4>{grey, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 255};
         })};
  }

  void draw() {
    gpu->acquire();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    pipe->bind();
    for (std::uint32_t d = 1; d <= 3; ++d) tiles->draw(*pipe, d);
  }
};

// TileLayer::update taking one new 1920 x 1080 frame (the upload), ended with glFinish.
void BM_TileUpdate1080p(benchmark::State& state) {
  GpuSetup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  s.frame(1, 10);
  const quon_render::port::FrameRef f = s.newest[1].second;
  for (auto _ : state) {
    s.newest[1] = {s.newest[1].first + 1, f};
    benchmark::DoNotOptimize(s.tiles->update(*s.gpu, *s.pipe));
    glFinish();
  }
}
BENCHMARK(BM_TileUpdate1080p)->Unit(benchmark::kMillisecond);

// Three placed 1080p tiles drawn into the 1920 x 1080 target, with (Arg 1) or without (Arg 0) one new frame
// uploaded first, ended with glFinish.
void BM_ThreeTilesFrame(benchmark::State& state) {
  GpuSetup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bool upload = state.range(0) != 0;
  s.frame(2, 90);
  const quon_render::port::FrameRef f = s.newest[2].second;
  for (auto _ : state) {
    if (upload) {
      s.newest[2] = {s.newest[2].first + 1, f};
      s.tiles->update(*s.gpu, *s.pipe);
    }
    s.draw();
    glFinish();
  }
}
BENCHMARK(BM_ThreeTilesFrame)->ArgName("upload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The least GL work that shows a new 1920 x 1080 picture: one BGRA upload with glTexSubImage2D and one textured
// quad over the whole 1920 x 1080 sRGB target (bilinear fetch only: no colour decode, no rounded corners, no
// blending), drawn into the target of a GpuSetup.
class FloorQuad {
 public:
  explicit FloorQuad(GpuSetup& s) {
    constexpr const char* kVertex = R"(#version 300 es
out vec2 uv;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(2.0 * c - 1.0, 0.0, 1.0);
  uv = c;
}
)";
    constexpr const char* kFragment = R"(#version 300 es
precision highp float;
uniform sampler2D tex;
in vec2 uv;
out vec4 colour;
void main() { colour = texture(tex, uv); }
)";
    auto program = quon_render::render::shader::program({&kVertex, 1}, {&kFragment, 1}, "del suelo");
    if (!program) {
      error = program.error().message;
      return;
    }
    program_ = std::move(*program);
    GLuint vao = 0, texture = 0;
    glGenVertexArrays(1, &vao);
    vao_.reset(vao);
    glGenTextures(1, &texture);
    texture_.reset(texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, 1920, 1080, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
    glUseProgram(program_.get());
    glUniform1i(glGetUniformLocation(program_.get(), "tex"), 0);
    glBindVertexArray(vao);
    glDisable(GL_BLEND);
    const std::optional<quon_render::render::gpu::Target> target = s.gpu->acquire();
    if (!target) {
      error = "no target";
      return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    glViewport(0, 0, 1920, 1080);
    glFinish();
  }
  ~FloorQuad() {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindVertexArray(0);
    glUseProgram(0);
  }
  // Uploads the picture (rows `stride` bytes apart), draws the quad and waits for it.
  void show(const std::uint8_t* pixels, std::uint32_t stride) const {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / 4));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1920, 1080, GL_BGRA_EXT, GL_UNSIGNED_BYTE, pixels);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
  }

  std::string error;

 private:
  quon_render::render::gl::Program program_;
  quon_render::render::gl::VertexArray vao_;
  quon_render::render::gl::Texture texture_;
};

// llvmpipe's floor for a frame of the engine (FloorQuad), ended with glFinish. The engine's frame draws fewer pixels
// than this quad but decodes sRGB and masks the corners of each.
void BM_FloorUploadOneQuad1080p(benchmark::State& state) {
  GpuSetup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const FloorQuad floor(s);
  if (!floor.error.empty()) return state.SkipWithError(floor.error.c_str());
  const quon_render::port::FrameRef f = s.newest[2].second;
  for (auto _ : state) floor.show(f->data, f->stride);
}
BENCHMARK(BM_FloorUploadOneQuad1080p)->Unit(benchmark::kMillisecond);

// ---- Overlays: reconciliation, the scene layer's prepare and the chrome pass.

namespace vs = vorta::scene;

// 200 nodes: 40 groups, each with a panel, a text, an icon and an arc under it.
std::vector<vs::SceneNode> nodes_200() {
  std::vector<vs::SceneNode> n;
  for (int g = 0; g < 40; ++g) {
    const std::string id = "g" + std::to_string(g);
    n.push_back(
        vs::node(id, "", {static_cast<float>(g % 8) * 200, static_cast<float>(g / 8) * 100, 190, 90}, vs::Group{}));
    n.back().hittable = 1;
    n.push_back(vs::node(id + ".p", id, {0, 0, 190, 90}, vs::Panel{1, 12, 1, vs::kBlueGrey82, vs::kWhite14}));
    n.push_back(
        vs::node(id + ".t", id, {40, 30, 140, 30}, vs::NodeKind::text("Monitor", 15, vs::kNearWhite, vs::kAlignLeft)));
    n.push_back(vs::node(id + ".i", id, {8, 33, 24, 24}, vs::NodeKind::icon("display", 18, vs::kNearWhite)));
    n.push_back(vs::node(id + ".a", id, {150, 50, 40, 40}, vs::Arc{16, 0, 3, 3, vs::kAmber, 1}));
  }
  return n;
}

void BM_Reconcile200(benchmark::State& state) {
  const std::vector<vs::SceneNode> nodes = nodes_200();
  AllocCounter allocs(state);
  for (auto _ : state) {
    auto out = quon_render::scene_render::reconcile(nodes);
    benchmark::DoNotOptimize(out.draws.data());
  }
}
BENCHMARK(BM_Reconcile200);

// A typical overlay of the glasses view: the onboarding guide's card, a toast and the arrange bar.
std::vector<vs::SceneNode> typical_overlay() {
  std::vector<vs::SceneNode> n;
  n.push_back(vs::node("guide", "", {660, 300, 600, 260}, vs::Panel{1, 18, 1, vs::kBlueGrey82, vs::kWhite14}));
  n.back().glow = 10;
  n.push_back(vs::node("guide.title", "guide", {24, 20, 552, 36},
                       vs::NodeKind::text("Mira a tu alrededor", 24, vs::kNearWhite, vs::kAlignCentre)));
  n.push_back(
      vs::node("guide.body", "guide", {24, 70, 552, 28},
               vs::NodeKind::text("Gira la cabeza para ver tus monitores", 16, vs::kNearWhite55, vs::kAlignCentre)));
  n.push_back(vs::node("guide.ring", "guide", {270, 120, 60, 60}, vs::Arc{24, -1.57f, 2.2f, 4, vs::kAmber, 1}));
  n.push_back(vs::node("guide.icon", "guide", {285, 135, 30, 30}, vs::NodeKind::icon("move", 24, vs::kAmber)));
  n.push_back(vs::node("guide.skip", "guide", {230, 200, 140, 40}, vs::Panel{1, 20, 1, vs::kWhite8, vs::kWhite14}));
  n.back().hittable = 1;
  n.push_back(vs::node("guide.skip.t", "guide.skip", {0, 0, 140, 40},
                       vs::NodeKind::text("Saltar", 15, vs::kNearWhite, vs::kAlignCentre)));
  for (auto& t : vorta::widgets::toast::toast_scene("Monitor añadido", "display", vs::kTeal, 140, 20, 1920, 1))
    n.push_back(std::move(t));
  n.push_back(vs::node("bar", "", {560, 940, 800, 64}, vs::Panel{1, 32, 1, vs::kBlueGrey82, vs::kWhite14}));
  const char* icons[] = {
      "arrow.counterclockwise", "rectangle.split.2x2", "square.grid.2x2.fill", "plus", "minus", "checkmark"};
  for (int i = 0; i < 6; ++i) {
    const std::string id = "bar:" + std::to_string(i);
    n.push_back(vs::node(id, "bar", {16 + static_cast<float>(i) * 128, 8, 120, 48},
                         vs::Panel{1, 24, 0, vs::kWhite8, vs::kNone}));
    n.back().hittable = 1;
    n.push_back(vs::node(id + ".i", id, {8, 12, 24, 24}, vs::NodeKind::icon(icons[i], 20, vs::kNearWhite)));
    n.push_back(vs::node(id + ".t", id, {36, 12, 80, 24},
                         vs::NodeKind::text("Paso " + std::to_string(i + 1), 14, vs::kNearWhite, vs::kAlignLeft)));
  }
  return n;
}

struct SceneSetup {
  GpuSetup g;
  std::optional<quon_render::render::scene::SceneLayer> layer;
  SceneSetup() {
    if (!g.error.empty()) return;
    auto l = quon_render::render::scene::SceneLayer::make(*g.gpu);
    if (!l) {
      g.error = l.error().message;
      return;
    }
    layer.emplace(std::move(*l));
  }
};

// SceneLayer::prepare of the typical overlay with every glyph cached (uniform writes only).
void BM_ScenePrepareWarm(benchmark::State& state) {
  SceneSetup s;
  if (!s.g.error.empty()) {
    state.SkipWithError(s.g.error.c_str());
    return;
  }
  const auto flat = quon_render::scene_render::reconcile(typical_overlay());
  s.layer->prepare(*s.g.gpu, flat.draws, 1920, 1080);
  std::size_t glyphs = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) glyphs = s.layer->prepare(*s.g.gpu, flat.draws, 1920, 1080).glyphs;
  }
  glFinish();
  state.counters["records"] = static_cast<double>(flat.draws.size());
  state.counters["glyphs"] = static_cast<double>(glyphs);
}
BENCHMARK(BM_ScenePrepareWarm)->Unit(benchmark::kMicrosecond);

// One cold glyph: a single 300 x 32 text whose text changes every time, so each prepare rasterises it and
// makes its texture.
void BM_ScenePrepareColdGlyph(benchmark::State& state) {
  SceneSetup s;
  if (!s.g.error.empty()) {
    state.SkipWithError(s.g.error.c_str());
    return;
  }
  namespace sr = quon_render::scene_render;
  std::vector<sr::Draw> one[2] = {{sr::TextDraw{1, 16, 0, {100, 100, 300, 32}, {1, 1, 1, 1}, "Monitor añadido"}},
                                  {sr::TextDraw{1, 16, 0, {100, 100, 300, 32}, {1, 1, 1, 1}, "Monitor quitado"}}};
  std::size_t i = 0;
  for (auto _ : state) {
    s.layer->prepare(*s.g.gpu, one[i++ % 2], 1920, 1080);
    glFinish();
  }
}
BENCHMARK(BM_ScenePrepareColdGlyph)->Unit(benchmark::kMicrosecond);

// ChromeLayer::set with a window's chrome scene (menu open): reconcile, prepare and one chrome pass, ended
// with glFinish. The glyphs are cached after the first pass.
void BM_ChromeSet(benchmark::State& state) {
  GpuSetup g;
  if (!g.error.empty()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  namespace wc = vorta::widgets::window_chrome;
  wc::ChromeConfig c;
  c.title = "Docs";
  c.icon = "note.text";
  c.title_width = 120;
  c.menu = {{"Centrar", "dot.viewfinder", "", 80, false, std::nullopt},
            {"Zoom", "magnifyingglass", "125 %", 60, false, std::nullopt},
            {"Cerrar", "xmark", "", 60, true, std::nullopt}};
  c.nav_bar = wc::NavBar{"", 0, true, true, false, false, true, true, true};
  vorta::chrome_state::ChromeView v;
  v.window = 7;
  v.expanded = true;
  v.mode = vorta::chrome_state::Mode::MenuOpen;
  const std::vector<vs::SceneNode> nodes = wc::window_chrome_scene(c, v, 1200, 675, 1);
  quon_render::QuadPlacement p;
  p.visible = true;
  p.corners = {quon_render::SurfacePoint{300, 200}, {1548, 190}, {1548, 1010}, {300, 1000}};
  p.width_px = 1248;
  p.height_px = 820;
  p.opacity = 1;
  quon_render::render::chrome::ChromeLayer chromes;
  chromes.set(*g.gpu, *g.pipe, 1, p, std::span<const vs::SceneNode>(nodes));
  glFinish();
  for (auto _ : state) {
    benchmark::DoNotOptimize(chromes.set(*g.gpu, *g.pipe, 1, p, std::span<const vs::SceneNode>(nodes)));
    glFinish();
  }
  state.counters["nodes"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_ChromeSet)->Unit(benchmark::kMillisecond);
// The arrange bar of a frame with the chord held and the pointer resting on "bar:center": built, hit, built
// again with that button lit.
void BM_ArrangeBarFrame(benchmark::State& state) {
  quon_render::arrange_bar::ArrangeBar bar;
  bool pressed = false;
  AllocCounter allocs(state);
  for (auto _ : state) {
    bar.frame(pressed, 960, 60, quon_render::arrange_bar::kChordHeld, true, quon_render::arrange_bar::kSpaceKind, 1920);
    benchmark::DoNotOptimize(bar.draws.data());
  }
}
BENCHMARK(BM_ArrangeBarFrame);

// The guide's look step on two monitors, the target not yet reached: one frame and its scene.
void BM_GuideShowingFrame(benchmark::State& state) {
  using namespace quon_render::guide;
  std::vector<quon_render::space::WindowOut> monitors(2);
  const float xs[] = {660, 1400};
  for (std::size_t i = 0; i < 2; ++i) {
    const float x = xs[i];
    monitors[i].display = static_cast<std::uint32_t>(i + 1);
    monitors[i].tile.corners = {{{x, 240}, {x + 600, 240}, {x + 600, 840}, {x, 840}}};
  }
  Guide guide(true, 2, 0);
  GuideInput in;
  in.monitors = monitors;
  in.view_width = 1920;
  in.view_height = 1080;
  AllocCounter allocs(state);
  for (auto _ : state) {
    in.now += 16;
    const GuideView view = guide.frame(in);
    const auto nodes = guide_scene(view, 0, measure, 1920, 1080);
    benchmark::DoNotOptimize(nodes.data());
  }
  if (!std::holds_alternative<Showing>(guide.frame(in))) state.SkipWithError("the guide left its look step");
}
BENCHMARK(BM_GuideShowingFrame);

// ---- The render engine: three 1920 x 1080 monitors composed into a 1920 x 1080 offscreen target on llvmpipe,
// captures through the registry over the fake capture.

struct EngineSetup {
  quon_render::testing::FakeCapture fake;
  quon_render::os::Registry registry{fake.port()};
  quon_render::testing::FakeDisplays screens;
  std::unique_ptr<quon_render::engine::Engine> engine;
  quon_render::port::FrameRef picture;
  std::uint64_t now = 0;
  std::string error;

  EngineSetup() {
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto g = quon_render::render::gpu::GpuCtx::offscreen(1920, 1080);
    if (!g) {
      error = g.error().message;
      return;
    }
    auto c = quon_render::render::Compositor::make(
        std::move(*g), [this](std::uint32_t d) { return quon_render::os::capture::latest_frame(registry, d); });
    if (!c) {
      error = c.error().message;
      return;
    }
    Space space(1920, 1080, 1400, true, 1, measure);
    std::vector<quon_render::engine::ShownDisplay> shown;
    screens.main = 1;
    for (std::uint32_t d = 1; d <= 3; ++d) {
      screens.entries.push_back({d, false});
      screens.bounds[d] = {0, 0, 1920, 1080};
      screens.pixels[d] = {1920, 1080};
      shown.push_back({d, 1920, 1080});
      quon_render::os::capture::OsDisplayCapture(registry).start(d);
      (*c)->add_tile(d);
      space.add_monitor(d, 1920, 1080, d, std::nullopt);
    }
    engine = std::make_unique<quon_render::engine::Engine>(std::move(space), shown, std::move(*c), screens.port(),
                                                           quon_render::os::capture::OsDisplayCapture(registry));
    engine->follow_space();
    picture = quon_render::testing::pattern_frame(1920, 1080, 0, [](std::uint32_t x, std::uint32_t y) {
      return std::array<std::uint8_t, 4>{90, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 255};
    });
    for (std::uint32_t d = 1; d <= 3; ++d) fake.deliver(d, picture);
    // Until every tile has its frame and the captures are sized.
    for (int i = 0; i < 4; ++i) frame();
    glFinish();
  }

  // The monitor on which a rectangle of a 1920 x 1080 screen shows largest (others may lie partly outside the
  // view); 0 when none shows it.
  std::uint32_t showing_largest(const quon_os::damage::Rect& area) {
    std::uint32_t display = 0;
    std::uint64_t largest = 0;
    for (const quon_render::render::tiles::Tile& t : engine->compositor().tiles().tiles()) {
      const auto reach = quon_render::render::tiles::screen_reach(t.uniform, 1920, 1080, area);
      if (t.placed() && reach && reach->area() > largest) {
        largest = reach->area();
        display = t.display;
      }
    }
    return display;
  }

  bool frame() {
    now += 16;
    return engine->frame({0, 0, 0}, now, PointerIn{{0, 0}, 0, quon_render::space::kArrangeOff}, {}).presented;
  }
};

// Engine::frame with one new captured frame of the middle display (its upload, three tiles drawn), ended with
// glFinish (Arg 1); and a frame in which nothing changed, which does no GL work (Arg 0).
void BM_EngineFrame(benchmark::State& state) {
  EngineSetup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bool fresh = state.range(0) != 0;
  std::size_t presented = 0;
  for (auto _ : state) {
    if (fresh) s.fake.deliver(2, s.picture);
    presented += s.frame() ? 1 : 0;
    if (fresh) glFinish();
  }
  state.counters["presented/iter"] = static_cast<double>(presented) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineFrame)->ArgName("new_frame")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFrame)->ArgName("new_frame")->Arg(0)->Unit(benchmark::kMicrosecond);

// Engine::frame with a new captured frame of one display that carries what changed since the one before,
// ended with glFinish: Arg 0 "typing", a 256 x 64 area changed (only it is uploaded); Arg 1 the whole frame
// changed. The frames alternate between two pictures that differ exactly there. "upload_kib" is what the tiles
// handed to the GPU per frame, "drawn_px" the surface pixels drawn (only where the change lands when typing).
void BM_EngineFrameChange(benchmark::State& state) {
  EngineSetup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool whole = state.range(0) != 0;
  const quon_os::damage::Rect typing{800, 500, 256, 64};
  quon_render::port::FrameRef pictures[2] = {
      s.picture, quon_render::testing::pattern_frame(1920, 1080, 0, [&](std::uint32_t x, std::uint32_t y) {
        const bool inside = x >= typing.x && x < typing.right() && y >= typing.y && y < typing.bottom();
        if (!whole && !inside) {
          return std::array<std::uint8_t, 4>{90, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 255};
        }
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(y), 30, static_cast<std::uint8_t>(x), 255};
      })};
  quon_os::damage::Damage changed;
  if (whole) {
    changed.add_all();
  } else {
    changed.add(typing);
  }
  const std::uint32_t display = s.showing_largest(typing);
  if (display == 0) return state.SkipWithError("no monitor shows the area");
  state.SetLabel("monitor " + std::to_string(display));
  quon_render::testing::CaptureFrames frames;
  std::size_t i = 0;
  auto deliver = [&] { s.fake.deliver(display, frames.next(pictures[i++ % 2], changed)); };
  for (int k = 0; k < 3; ++k) {  // the first frame of the capture is uploaded whole
    deliver();
    s.frame();
  }
  glFinish();
  const auto before = s.engine->compositor().tiles().counts();
  const std::uint64_t drawn_before = s.engine->compositor().redrawn();
  std::size_t presented = 0;
  for (auto _ : state) {
    deliver();
    presented += s.frame() ? 1 : 0;
    glFinish();
  }
  const auto after = s.engine->compositor().tiles().counts();
  state.counters["presented/iter"] = static_cast<double>(presented) / static_cast<double>(state.iterations());
  state.counters["drawn_px"] =
      static_cast<double>(s.engine->compositor().redrawn() - drawn_before) / static_cast<double>(state.iterations());
  state.counters["upload_kib"] = static_cast<double>(after.bytes - before.bytes) / 1024.0 /
                                 static_cast<double>(std::max<std::uint64_t>(after.frames - before.frames, 1));
}
BENCHMARK(BM_EngineFrameChange)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- A captured frame end to end: the screen of the X server at $DISPLAY (at least 1920 x 1080; scripts/bench
// starts the Xvfb of scripts/test-server) repainted, its change grabbed as the capture grabs it, handed to the
// middle of three monitors of the engine, uploaded and composed.

#include "quon_os/keeper.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/os_ports.hpp"

// Xlib last: its macros (None, Status, Success...) break the headers above.
#include "quon_os/x11/capture_grab.hpp"
#include "quon_os/x11/shm_image.hpp"

namespace {

using quon_os::damage::Rect;

// A window over the 1920 x 1080 top-left of the screen whose areas are repainted, and the capture's grabs of it.
struct XScreen {
  quon_os::x11::Connection conn;
  Window canvas = 0;
  GC gc = nullptr;
  std::unique_ptr<quon_os::capture::Grabber> grabber;
  std::unique_ptr<quon_os::capture::Keeper> keeper;
  std::string error;
  unsigned long colour = 0x102030;

  XScreen() {
    auto c = quon_os::x11::open();
    if (!c) {
      error = c.error().message;
      return;
    }
    conn = std::move(*c);
    Display* d = conn.get();
    if (DisplayWidth(d, DefaultScreen(d)) < 1920 || DisplayHeight(d, DefaultScreen(d)) < 1080) {
      error = "the X screen is smaller than 1920 x 1080";
      return;
    }
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = colour;
    canvas = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, canvas);
    gc = XCreateGC(d, canvas, 0, nullptr);
    XSync(d, False);
    auto g = quon_os::capture::Grabber::create(d, 1920, 1080);
    if (!g) {
      error = g.error().message;
      return;
    }
    grabber = std::move(*g);
    quon_os::capture::Grabber* grabs = grabber.get();
    keeper = std::make_unique<quon_os::capture::Keeper>(
        quon_os::capture::kQueueDepth + 1,
        [grabs](std::uint32_t w, std::uint32_t h) { return grabs->make_buffer(w, h); });
  }
  // Owner: the canvas window and its graphics context, released while the connection lives.
  ~XScreen() {
    keeper.reset();
    grabber.reset();
    if (conn) {
      if (gc != nullptr) XFreeGC(conn.get(), gc);
      if (canvas != 0) XDestroyWindow(conn.get(), canvas);
      XSync(conn.get(), False);
    }
  }
  // Repaints `r` in a new colour and waits until the server has drawn it.
  void paint(const Rect& r) {
    colour = (colour * 2654435761u + 12345u) & 0xFFFFFF;
    XSetForeground(conn.get(), gc, colour);
    XFillRectangle(conn.get(), canvas, gc, r.x, r.y, r.w, r.h);
    XSync(conn.get(), False);
  }
  // The capture's work for a frame in which `r` changed: a buffer brought to the last frame, `r` grabbed into it.
  std::optional<quon_os::capture::Keeper::Frame> capture(const Rect& r) {
    quon_os::damage::Damage changed;
    changed.add(r);
    std::shared_ptr<quon_os::capture::PixelBuffer> b = keeper->next(1920, 1080, changed);
    if (!b) return std::nullopt;
    const std::optional<quon_os::damage::Damage> written =
        grabber->grab(DefaultRootWindow(conn.get()), 0, 0, changed, *b);
    if (!written) return std::nullopt;
    return keeper->commit(std::move(b), *written);
  }
};

constexpr Rect kWhole{0, 0, 1920, 1080};
constexpr Rect kTyping{800, 500, 256, 64};

// A frame of the glasses in which one monitor's screen changed: Arg 0 "typing", a 256 x 64 area (grabbed, uploaded
// and drawn again only there); Arg 1 the whole screen. Capture (the grab into a pool buffer brought to the last
// frame), Engine::frame (upload and compose of three 1920 x 1080 monitors into the 1920 x 1080 target) and glFinish;
// repainting the screen is not timed. Counters per frame: what the X server wrote, what was copied besides, what
// was uploaded, the target's pixels drawn.
void BM_CapturedFrame1080p(benchmark::State& state) {
  XScreen x;
  if (!x.error.empty()) return state.SkipWithError(x.error.c_str());
  EngineSetup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const Rect area = state.range(0) != 0 ? kWhole : kTyping;
  const std::uint32_t display = s.showing_largest(kTyping);
  if (display == 0) return state.SkipWithError("no monitor shows the area");
  auto show = [&](const Rect& r) {
    const std::optional<quon_os::capture::Keeper::Frame> f = x.capture(r);
    if (!f) return false;
    s.fake.deliver(display, quon_render::os::frame_of(f->buffer, f->history));
    s.frame();
    glFinish();
    return true;
  };
  for (int i = 0; i < 3; ++i) {  // the capture's first frame is whole
    x.paint(area);
    if (!show(i == 0 ? kWhole : area)) return state.SkipWithError("the grab failed");
  }
  const quon_os::capture::GrabCounts grabbed = x.grabber->counts();
  const quon_os::capture::KeeperCounts kept = x.keeper->counts();
  const auto uploaded = s.engine->compositor().tiles().counts();
  const std::uint64_t drawn = s.engine->compositor().redrawn();
  for (auto _ : state) {
    state.PauseTiming();
    x.paint(area);
    state.ResumeTiming();
    if (!show(area)) return state.SkipWithError("the grab failed");
  }
  const auto per = [&](std::uint64_t v) { return static_cast<double>(v) / static_cast<double>(state.iterations()); };
  state.counters["grab_kib"] = per(x.grabber->counts().bytes - grabbed.bytes) / 1024;
  state.counters["copy_kib"] = per(x.keeper->counts().copied_bytes - kept.copied_bytes) / 1024;
  state.counters["upload_kib"] = per(s.engine->compositor().tiles().counts().bytes - uploaded.bytes) / 1024;
  state.counters["drawn_px"] = per(s.engine->compositor().redrawn() - drawn);
  state.SetLabel(state.range(0) != 0 ? "whole screen changed" : "typing");
}
BENCHMARK(BM_CapturedFrame1080p)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The raw floor of a whole-screen change: one XShmGetImage of the 1920 x 1080 screen and FloorQuad (one upload, one
// quad over the target), ended with glFinish; repainting the screen is not timed.
void BM_FloorGrabUploadQuad1080p(benchmark::State& state) {
  XScreen x;
  if (!x.error.empty()) return state.SkipWithError(x.error.c_str());
  auto img = quon_os::shm_image::ShmImage::create(x.conn.get(), 1920, 1080);
  if (!img) return state.SkipWithError(img.error().message.c_str());
  GpuSetup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const FloorQuad floor(s);
  if (!floor.error.empty()) return state.SkipWithError(floor.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    x.paint(kWhole);
    state.ResumeTiming();
    if (!(*img)->grab(DefaultRootWindow(x.conn.get()), 0, 0)) return state.SkipWithError("XShmGetImage failed");
    floor.show((*img)->data(), (*img)->stride());
  }
}
BENCHMARK(BM_FloorGrabUploadQuad1080p)->Unit(benchmark::kMillisecond);

}  // namespace
