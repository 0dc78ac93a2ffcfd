/*
 * Tests how GpuCtx hands out frames and reports the lack of one. The acquire test needs no GPU: a
 * ScriptedSurface feeds chosen outcomes to GpuCtx and records each configuration, and the captured
 * stderr shows what was logged. The other two tests try a window on an absent display and a real
 * offscreen clear through the shared fixture.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_render/render/gpu.hpp"

namespace {

using quon_render::render::gpu::GpuCtx;
using quon_render::render::gpu::Outcome;
using quon_render::render::gpu::SurfaceConfig;
using quon_render::render::gpu::Target;

// A surface that answers a script of outcomes and records how it was configured.
class ScriptedSurface final : public quon_render::render::gpu::Surface {
 public:
  explicit ScriptedSurface(std::deque<Outcome> script, std::vector<SurfaceConfig>* configured)
      : script_(std::move(script)), configured_(configured) {}
  // Succeeds each time and appends, so the vector's size is the number of configurations, the
  // first one included.
  base::Result<void> configure(const quon_render::render::gpu::Device*, const SurfaceConfig& c) override {
    configured_->push_back(c);
    return {};
  }
  Outcome current(Target& out) override {
    const Outcome o = script_.empty() ? Outcome::Success : script_.front();
    if (!script_.empty()) script_.pop_front();
    // Suboptimal still yields a target, as Success does; for other outcomes out is left untouched.
    if (o == Outcome::Success || o == Outcome::Suboptimal) out = Target{7, 1, 1, false};
    return o;
  }
  void present() override {}

 private:
  std::deque<Outcome> script_;
  // Not owned: GpuCtx takes the surface, so the test keeps the vector outside to read it, and it
  // must outlive the surface.
  std::vector<SurfaceConfig>* configured_;
};

std::size_t count_lines(const std::string& s, const std::string& prefix) {
  std::size_t n = 0;
  // Counts occurrences of the prefix anywhere in the text, not just at line starts.
  for (std::size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) ++n;
  return n;
}

TEST(GpuAcquire, LogsEachReasonOnceUntilAnotherIsLogged) {
  struct Case {
    std::deque<Outcome> script;
    std::vector<std::string> lines;
    std::size_t frames;        // acquires that gave a target
    std::size_t reconfigures;  // beyond the first configuration
  };
  using O = Outcome;
  // A success between two equal reasons does not bring the line back (third case), but a different
  // reason in between does (second case). In the last case four acquires give one frame, two
  // remakes and two lines.
  const std::vector<Case> cases{
      {{O::Occluded, O::Occluded, O::Occluded}, {"occluded"}, 0, 0},
      {{O::Occluded, O::Outdated, O::Occluded}, {"occluded", "outdated", "occluded"}, 0, 1},
      {{O::Occluded, O::Success, O::Occluded}, {"occluded"}, 1, 0},
      {{O::Timeout, O::Suboptimal, O::Lost, O::Failed}, {"timeout", "outdated"}, 1, 2},
  };
  for (const Case& c : cases) {
    std::vector<SurfaceConfig> configured;
    // The null device is fine here because the scripted surface ignores it. The width of 0 is
    // there to be raised to 1.
    auto gpu = GpuCtx::make(nullptr, std::make_unique<ScriptedSurface>(c.script, &configured),
                            SurfaceConfig{0, 720, GL_SRGB8_ALPHA8, 1});
    ASSERT_TRUE(gpu.has_value());
    ::testing::internal::CaptureStderr();
    std::size_t frames = 0;
    for (std::size_t i = 0; i < c.script.size(); ++i) frames += gpu->acquire() ? 1 : 0;
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected;
    for (const std::string& l : c.lines) expected += "[quon][gpu] sin cuadro: " + l + "\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(count_lines(err, "[quon][gpu]"), c.lines.size());
    EXPECT_EQ(frames, c.frames);
    // Every remake uses the configuration stored at the start (its width raised to 1).
    ASSERT_EQ(configured.size(), 1 + c.reconfigures);
    for (const SurfaceConfig& s : configured) EXPECT_EQ(s, (SurfaceConfig{1, 720, GL_SRGB8_ALPHA8, 1}));
    EXPECT_EQ(gpu->last_reason(), c.lines.back());
  }
}

TEST(GpuWindow, AServerThatIsNotThereIsAnErrorText) {
  quon_render::gl_fixture::force_llvmpipe();
  // The error text must name the display that was asked for.
  auto gpu = GpuCtx::window(":9917", 0, 0, 64, 48);
  ASSERT_FALSE(gpu.has_value());
  EXPECT_NE(gpu.error().message.find(":9917"), std::string::npos) << gpu.error().message;
}

TEST(GpuOffscreen, ClearsAndReadsBackTopRowFirst) {
  auto o = quon_render::gl_fixture::Offscreen::make(8, 4);
  ASSERT_TRUE(o.has_value());
  EXPECT_GE(o->gpu().device()->max_texture_size(), 4096);
  ASSERT_TRUE(o->begin());
  // Red in the top row of the surface (GL's last row): a scissored clear.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 3, 8, 1);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  const auto p = o->finish("offscreen-top-row");
  EXPECT_EQ(p.at(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  // The corner opposite the red row: still black, so the scissor held and the rows are not
  // flipped. Its bytes start at (3 * 8 + 7) * 4 = 124, the last pixel of 128 bytes.
  EXPECT_EQ(p.at(7, 3), (std::array<int, 4>{0, 0, 0, 255}));
}

}  // namespace
