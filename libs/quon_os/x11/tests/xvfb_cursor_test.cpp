// The pointer's picture, ids and position against the Xvfb test server, with cursors defined on windows by a
// second client.
#include <gtest/gtest.h>
#include <png.h>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/cursor.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/pointer.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include "quon_os/x11/owners.hpp"

namespace {

// Checks the cursor picture and the pointer position that the library reports, with a second
// client setting the scene. That client defines cursors on two windows and warps the pointer
// between them; the PNG from a poll is decoded back to RGBA, so size and transparency can be
// compared with what was drawn. The other test warps to a fraction of the display and reads that
// fraction back by two routes.
struct Decoded {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// Either failed step gives a zero size, so callers must check w and h before they index rgba.
Decoded decode(const std::vector<uint8_t>& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  // Asking for RGBA between the two read calls makes libpng convert to four bytes a pixel, and
  // PNG_IMAGE_SIZE follows it: 16x16 needs 1024 bytes.
  img.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.w = img.width;
  out.h = img.height;
  return out;
}

// A two-colour cursor of a given size: the left half drawn (black), the right half transparent.
Cursor half_cursor(Display* d, unsigned w, unsigned h, unsigned hx, unsigned hy) {
  // Rows are padded to whole bytes, lowest bit leftmost: at w = 16 a row is 0xFF, 0x00; at w = 8
  // it is the single byte 0x0F.
  std::vector<char> bits(((w + 7) / 8) * h, 0);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w / 2; ++x) bits[y * ((w + 7) / 8) + x / 8] |= char(1 << (x % 8));
  // Source and mask hold the same bits, so drawn pixels take the black foreground, the rest are
  // masked out and the white background never shows.
  const quon_os::x11::OwnedPixmap src{d, XCreateBitmapFromData(d, DefaultRootWindow(d), bits.data(), w, h)};
  const quon_os::x11::OwnedPixmap mask{d, XCreateBitmapFromData(d, DefaultRootWindow(d), bits.data(), w, h)};
  XColor fg{}, bg{};
  fg.red = fg.green = fg.blue = 0;
  bg.red = bg.green = bg.blue = 0xffff;
  return XCreatePixmapCursor(d, src.get(), mask.get(), &fg, &bg, hx, hy);
}

class XvfbCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xvfb");
    if (name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    other_ = std::move(*c);
  }
  std::string name_;
  quon_os::x11::Connection other_;  // the second client
};

TEST_F(XvfbCursor, CursorsOfTwoWindowsArePngsOfTheirSizeAndHotspotNumberedInOrder) {
  Display* d = other_.get();
  quon_os::x11::OwnedWindow window_a{d, quon_os::testing::colour_window(d, 100, 100, 200, 200, 0x202020)};
  quon_os::x11::OwnedWindow window_b{d, quon_os::testing::colour_window(d, 400, 100, 200, 200, 0x404040)};
  const Window a = window_a.get();
  const Window b = window_b.get();
  XDefineCursor(d, a, half_cursor(d, 16, 16, 3, 5));
  XDefineCursor(d, b, half_cursor(d, 8, 12, 1, 2));
  XSync(d, False);

  quon_os::cursor::OsCursor cursor(name_);
  auto over = [&](int x, int y) {
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    // The server must have handled the warp before poll() looks, as requests on separate
    // connections have no order between them.
    XSync(d, False);
  };
  struct Step {
    int x, y;
    uint32_t id, w, h, hx, hy;
  };
  // The third step goes back to the first cursor and expects id 1 again: an id belongs to a shape,
  // not to a change.
  const Step steps[] = {{150, 150, 1, 16, 16, 3, 5}, {450, 150, 2, 8, 12, 1, 2}, {160, 160, 1, 16, 16, 3, 5}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    over(s.x, s.y);
    auto img = cursor.poll();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->shape, s.id);
    EXPECT_EQ(img->pixel_width, s.w);
    EXPECT_EQ(img->pixel_height, s.h);
    EXPECT_EQ(img->view_width, s.w);
    EXPECT_EQ(img->view_height, s.h);
    EXPECT_EQ(img->hot_x, s.hx);
    EXPECT_EQ(img->hot_y, s.hy);
    auto pic = decode(img->png);
    ASSERT_EQ(pic.w, s.w);
    ASSERT_EQ(pic.h, s.h);
    EXPECT_EQ(pic.rgba[3], 255);  // left half: opaque black
    EXPECT_EQ(pic.rgba[0], 0);
    // Alpha of the first row's last pixel: byte 63 at width 16, byte 31 at width 8.
    EXPECT_EQ(pic.rgba[(s.w - 1) * 4 + 3], 0);  // right half: transparent
    EXPECT_FALSE(cursor.poll());                // unchanged: reported once
  }
  window_a.reset();
  window_b.reset();
  XSync(d, False);
}

TEST_F(XvfbCursor, WarpThenOnGivesThePointBack) {
  Display* d = other_.get();
  const uint32_t id = quon_os::display::main_id(d);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(quon_os::pointer::warp(d, id, 0.25, 0.75));
  auto at = quon_os::pointer::on(d);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->display, id);
  // One pixel of slack, since the server keeps the pointer in whole pixels.
  EXPECT_NEAR(at->x, 0.25, 1.0 / 1920);
  EXPECT_NEAR(at->y, 0.75, 1.0 / 1080);
  quon_os::cursor::OsCursor cursor(name_);
  auto pos = cursor.position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->display, id);
  EXPECT_NEAR(pos->x, 0.25f, 1e-3f);
  EXPECT_FALSE(quon_os::pointer::warp(d, id + 1000, 0.5, 0.5));  // no such display
}

}  // namespace
