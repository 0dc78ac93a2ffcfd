// The capture's picture keeper: buffers brought up to date by copying only what changed since the frame each one
// holds, whatever order they come back in, at the display's size and scaled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "quon_os/keeper.hpp"
#include "quon_os/tests/keeper_screen.hpp"

namespace {

using quon_os::capture::Keeper;
using quon_os::capture::PixelBuffer;
using quon_os::damage::Damage;
using quon_os::damage::Rect;
using quon_os::testing::Rng;
using quon_os::testing::Screen;

std::vector<uint8_t> bytes(const PixelBuffer& b) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < b.height(); ++y) {
    out.insert(out.end(), b.data() + size_t{y} * b.stride(), b.data() + size_t{y} * b.stride() + b.width() * 4);
  }
  return out;
}

// After random changes, with buffers kept by their users and let go in any order, every frame handed on holds the
// whole picture as it is (scaled as a full scale would give it), though most were written only in part.
TEST(Keeper, EveryFrameHandedOnIsTheWholePictureAfterRandomChanges) {
  struct Case {
    uint32_t w, h, ow, oh;
  };
  const Case cases[] = {{160, 90, 160, 90}, {160, 90, 107, 60}, {160, 90, 80, 45}, {161, 91, 53, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    Rng rng{uint32_t(c.ow * 7 + c.oh)};
    Screen screen(c.w, c.h, rng);
    Keeper keeper(4);
    // At the display's own size the backend writes the changes straight into the buffer; else into a picture.
    const bool direct = c.ow == c.w && c.oh == c.h;
    if (!direct) keeper.set_picture(screen.px.data(), c.w * 4, c.w, c.h);
    auto deliver = [&](const Damage& d) { return quon_os::testing::hand_on(keeper, screen, d, c.ow, c.oh); };
    std::deque<std::shared_ptr<PixelBuffer>> held;
    const PixelBuffer* last = nullptr;
    int partial = 0;  // frames brought up to date by copying less than the whole picture
    for (int round = 0; round < 60; ++round) {
      // A few changes, small mostly; now and then most of the picture. The first frame is whole.
      Damage d = screen.change(rng, round % 11 == 10 ? 0 : 1 + int(rng.below(3)));
      if (round == 0) d.add_all();
      keeper.changed(d);
      EXPECT_EQ(keeper.due(), !d.empty());
      const uint64_t copied = keeper.counts().copied_bytes;
      auto frame = deliver(d);
      if (!frame) {
        // Only when every buffer is held (at the display's size the keeper holds the last one too).
        const bool last_held = std::any_of(held.begin(), held.end(), [&](const auto& b) { return b.get() == last; });
        ASSERT_EQ(held.size() + (direct && !last_held ? 1 : 0), 4u);
        // Let go of one that the keeper does not hold too.
        std::vector<size_t> others;
        for (size_t i = 0; i < held.size(); ++i) {
          if (held[i].get() != last) others.push_back(i);
        }
        held.erase(held.begin() + static_cast<ptrdiff_t>(others[rng.below(uint32_t(others.size()))]));
        frame = deliver(d);
        ASSERT_TRUE(frame.has_value());
      }
      ASSERT_EQ(bytes(*frame->buffer), screen.at(c.ow, c.oh)) << "round " << round;
      ASSERT_TRUE(frame->history);
      EXPECT_EQ(frame->history->newest(), keeper.counts().frames);
      if (keeper.counts().copied_bytes - copied < uint64_t{c.ow} * c.oh * 4) ++partial;
      if (direct) {
        EXPECT_EQ(frame->changed.whole(), d.whole());
      }
      // Users keep some frames a while and let go of them in any order.
      last = frame->buffer.get();
      held.push_back(frame->buffer);
      while (held.size() > 1 + rng.below(4)) held.erase(held.begin() + rng.below(uint32_t(held.size())));
    }
    EXPECT_GT(partial, 5);  // the check above covered buffers written in part
  }
}

// Nothing changed: a buffer holding the newest frame is handed on with nothing copied; a new picture (the display
// changed size) counts as wholly changed; what is handed on says what changed since the frame before.
TEST(Keeper, CopiesNothingForAnUnchangedPictureAndAllForANewOne) {
  Rng rng{5};
  Screen screen(64, 48, rng);
  Keeper keeper(2);
  EXPECT_FALSE(keeper.deliver(64, 48).has_value());  // no picture yet
  keeper.set_picture(screen.px.data(), 64 * 4, 64, 48);
  EXPECT_TRUE(keeper.due());
  auto first = keeper.deliver(64, 48);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->changed.whole());
  EXPECT_EQ(keeper.counts().copied_bytes, 64u * 48 * 4);
  EXPECT_FALSE(keeper.due());
  first.reset();  // the buffer comes back holding the newest frame

  const auto before = keeper.counts();
  auto again = keeper.deliver(64, 48);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->changed.empty());
  EXPECT_EQ(keeper.counts().copied_bytes, before.copied_bytes);  // zero bytes moved

  Damage d;
  d.add(Rect{3, 4, 5, 6});
  screen.paint(Rect{3, 4, 5, 6}, rng);
  keeper.changed(d);
  again.reset();
  auto third = keeper.deliver(64, 48);
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->changed.rects().size(), 1u);
  EXPECT_EQ(third->changed.rects()[0], (Rect{3, 4, 5, 6}));
  EXPECT_EQ(keeper.counts().copied_bytes - before.copied_bytes, 5u * 6 * 4);
  EXPECT_EQ(third->history->since(third->history->stream(), third->history->newest() - 1).rects().size(), 1u);

  Screen bigger(80, 60, rng);
  keeper.set_picture(bigger.px.data(), 80 * 4, 80, 60);
  third.reset();
  auto resized = keeper.deliver(80, 60);
  ASSERT_TRUE(resized.has_value());
  EXPECT_TRUE(resized->changed.whole());
  EXPECT_EQ(bytes(*resized->buffer), bigger.px);
}

}  // namespace
