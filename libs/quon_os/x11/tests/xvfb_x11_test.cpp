// X connections, error handling and RandR display geometry against the Xvfb test server.
#include <gtest/gtest.h>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/shm_image.hpp"  // includes Xlib: last

namespace {

class XvfbX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xvfb");
    if (name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  }
  quon_os::x11::Connection open() {
    auto c = quon_os::x11::open(name_);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }
  std::string name_;
};

TEST_F(XvfbX11, ProtocolErrorsAndALostConnectionAreValuesNotAnExit) {
  auto a = open();
  ASSERT_TRUE(a);
  auto img = quon_os::shm_image::ShmImage::create(a.get(), 1920, 1080);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_TRUE((*img)->grab(DefaultRootWindow(a.get()), 0, 0));
  EXPECT_FALSE((*img)->grab(DefaultRootWindow(a.get()), 100, 100));  // reaches outside the root: BadMatch
  EXPECT_EQ(quon_os::x11::take_error(), 0);                          // grab took the error
  EXPECT_TRUE((*img)->grab(DefaultRootWindow(a.get()), 0, 0));       // the connection still works
  img->reset();

  // Another client has the server close this connection; Xlib's default would end the process here.
  auto b = open();
  ASSERT_TRUE(b);
  const Pixmap mine = XCreatePixmap(a.get(), DefaultRootWindow(a.get()), 1, 1, 24);
  XSync(a.get(), False);
  XKillClient(b.get(), mine);
  XSync(b.get(), False);
  EXPECT_FALSE(quon_os::x11::lost(a.get()));
  XSync(a.get(), False);
  EXPECT_TRUE(quon_os::x11::lost(a.get()));
  EXPECT_FALSE(quon_os::display::bounds(a.get(), quon_os::display::main_id(b.get())));
  EXPECT_FALSE(quon_os::shm_image::ShmImage::create(a.get(), 64, 64));
}

TEST_F(XvfbX11, DisplayGeometryFromRandr) {
  auto c = open();
  ASSERT_TRUE(c);
  const uint32_t id = quon_os::display::main_id(c.get());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(quon_os::display::bounds(c.get(), id), (quon_os::display::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::pixels(c.get(), id), (quon_os::display::Pixels{1920, 1080}));
  EXPECT_FALSE(quon_os::display::bounds(c.get(), id + 1000));
  EXPECT_FALSE(quon_os::display::pixels(c.get(), 0));
}

TEST_F(XvfbX11, AServerThatCannotBeOpenedIsNamed) {
  auto c = quon_os::x11::open(":64999");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "no se pudo abrir el servidor X «:64999»");
}

}  // namespace
