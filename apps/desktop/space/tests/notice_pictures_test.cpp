// Every notice in every language drawn offscreen through the renderer's scene layer (llvmpipe), measured with
// the same font it is drawn in, written as "pictures/notice-<kind>-<lang>.png" under the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "quon_os/png.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/testing/llvmpipe.hpp"
#include "space/overlays.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace sr = quon_render::scene_render;
namespace gpu = quon_render::render::gpu;

// Both the offscreen context and the pixel index arithmetic use this size, so a read-back buffer
// must hold exactly 1280 * 720 * 4 bytes before a pixel is looked up.
constexpr std::uint32_t kNoticeW = 1280;
constexpr std::uint32_t kNoticeH = 720;

struct Picture {
  std::vector<std::uint8_t> rgba;
  // Takes the largest of red, green and blue and leaves alpha out. There is no bounds check: x and
  // y must lie inside the picture. Pixel (2, 1) starts at byte (1280 + 2) * 4 = 5128.
  int brightest(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * kNoticeW + x) * 4;
    return std::max({rgba[i], rgba[i + 1], rgba[i + 2]});
  }
};

// Pixels inside r brighter than `floor`.
int lit_in(const Picture& p, const sr::Rect& r, int floor) {
  int lit = 0;
  // The far edges are cut down to whole pixels and capped at the picture, which keeps brightest()
  // in range. A right edge at 30.5 becomes 30, and column 30 itself is not counted.
  const auto x1 = std::min<std::uint32_t>(kNoticeW, static_cast<std::uint32_t>(r.x + r.width));
  const auto y1 = std::min<std::uint32_t>(kNoticeH, static_cast<std::uint32_t>(r.y + r.height));
  for (auto y = static_cast<std::uint32_t>(std::max(0.0f, r.y)); y < y1; ++y) {
    // The comparison adds 0 or 1, and a pixel exactly at the floor does not count as lit.
    for (auto x = static_cast<std::uint32_t>(std::max(0.0f, r.x)); x < x1; ++x) lit += p.brightest(x, y) > floor;
  }
  return lit;
}

// Shared edges count as inside, so a text box that fills its card exactly still passes.
bool inside(const sr::Rect& in, const sr::Rect& out) {
  return in.x >= out.x && in.y >= out.y && in.x + in.width <= out.x + out.width &&
         in.y + in.height <= out.y + out.height;
}

TEST(NoticePictures, EveryNoticeInEveryLanguageDrawsItsTextInsideItsCard) {
  // The software renderer has to be chosen before the context below is created.
  quon_render::testing::force_llvmpipe();
  auto ctx = gpu::GpuCtx::offscreen(kNoticeW, kNoticeH);
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto layer = quon_render::render::scene::SceneLayer::make(*ctx);
  ASSERT_TRUE(layer) << layer.error().message;
  const std::filesystem::path dir = std::filesystem::path(QUON_PICTURES);
  std::filesystem::create_directories(dir);

  const struct {
    space::NoticeKind kind;
    const char* name;
  } kinds[] = {{space::NoticeKind::SwitchingToSpace, "switching-space"},
               {space::NoticeKind::SwitchingToScreen, "switching-screen"},
               {space::NoticeKind::ScreenFull, "screen-full"},
               {space::NoticeKind::FollowHint, "follow-hint"}};
  // The position in this list is the language code handed to the builder, so the order must stay
  // en 0, es 1, ja 2, zh 3, ko 4; otherwise a picture gets the wrong language in its name.
  const char* langs[] = {"en", "es", "ja", "zh", "ko"};
  for (const auto& k : kinds) {
    for (std::uint8_t lang = 0; lang < 5; ++lang) {
      const std::string name = std::string("notice-") + k.name + "-" + langs[lang];
      SCOPED_TRACE(name);
      // A fresh state for each picture keeps the notice of the previous round from winning over
      // this one.
      space::SpaceState state(quon_render::monitors::Monitors(quon_render::monitors::SavedSpace::defaults(), false),
                              {});
      // The optional carries three meanings: true is a switch to Space, false a switch to Screen,
      // and unset no switch at all.
      if (k.kind == space::NoticeKind::SwitchingToSpace) state.pending_switch = true;
      if (k.kind == space::NoticeKind::SwitchingToScreen) state.pending_switch = false;
      // The frame's now_ns stays at its default in this test; the notice shows because the
      // deadline of 10 lies after it.
      if (k.kind == space::NoticeKind::ScreenFull) state.screen_full_until = 10;
      if (k.kind == space::NoticeKind::FollowHint) state.follow_hint_until = 10;
      space::OverlayInput in;
      in.width = kNoticeW;
      in.height = kNoticeH;
      in.lang = lang;  // the system font measures the text
      space::GuideState guide;
      bool pressed = false;
      const auto out = space::build_overlays(in, state, guide, pressed);

      const sr::PanelDraw* card = nullptr;
      const sr::TextDraw* text = nullptr;
      for (const auto& d : out.scene.draws) {
        // The first panel is kept as the card while each later text replaces the one before, so
        // the last text wins. Both pointers reach into out.scene.draws and hold only while that
        // list is left alone.
        if (!card) card = d.get<sr::PanelDraw>();
        if (const auto* t = d.get<sr::TextDraw>()) text = t;
      }
      ASSERT_TRUE(card && text);
      EXPECT_EQ(text->text, space::notice(k.kind, lang).text);
      EXPECT_GT(text->rect.width, 0);
      EXPECT_TRUE(inside(text->rect, card->rect));

      // GL calls act on the current context, so this comes before the layer prepares anything.
      ctx->make_current();
      const auto counts =
          layer->prepare(*ctx, out.scene.draws, static_cast<float>(kNoticeW), static_cast<float>(kNoticeH));
      ASSERT_TRUE(ctx->acquire());
      // A black background means that whatever is lit in the read-back was drawn by the scene,
      // which both brightness counts below rely on.
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      layer->draw(counts);
      ctx->present();
      // The cast is unchecked and holds because the context was made by offscreen().
      Picture p{static_cast<gpu::OffscreenSurface&>(ctx->surface()).read_rgba()};
      ASSERT_EQ(p.rgba.size(), std::size_t{kNoticeW} * kNoticeH * 4);
      const std::vector<std::uint8_t> png = quon_os::png::encode_rgba(kNoticeW, kNoticeH, p.rgba);
      // The picture is written before the brightness checks, so a failed check still leaves an
      // image to look at.
      EXPECT_TRUE(base::write_file_atomic(dir / (name + ".png"),
                                          std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));

      // The card's own shade, beside the text; the text is near white over it.
      const auto cx = static_cast<std::uint32_t>(card->rect.x + card->rect.width - 12);
      // The sample point sits 12 pixels in from the right edge at half height: a card at x 400 and
      // 480 wide is sampled at x 868.
      const auto cy = static_cast<std::uint32_t>(card->rect.y + card->rect.height / 2);
      const int shade = p.brightest(cx, cy);
      // The limit also keeps the threshold below reachable: shade + 80 stays at 229 or less, under
      // the 255 of full white.
      EXPECT_LT(shade, 150);
      const int lit = lit_in(p, text->rect, shade + 80);
      // At least about 3% of the box must be lit: a text box of 400 by 36 needs more than 432
      // bright pixels. An empty or missing text fails here.
      EXPECT_GT(lit, static_cast<int>(text->rect.width * text->rect.height * 0.03)) << "lit " << lit;
      // Nothing lit outside the card and its glow.
      sr::Rect around = card->rect;
      // Moving the corner by 40 and adding 80 to the size grows the card evenly: x 400 to 880
      // becomes 360 to 920.
      around.x -= 40;
      around.y -= 40;
      around.width += 80;
      around.height += 80;
      // The strip counted runs the full width from 40 pixels below the card to the bottom edge.
      // Values up to 8 of 255 still pass as dark.
      EXPECT_EQ(lit_in(p, {0, around.y + around.height, kNoticeW, kNoticeH - (around.y + around.height)}, 8), 0);
    }
  }
}

}  // namespace
