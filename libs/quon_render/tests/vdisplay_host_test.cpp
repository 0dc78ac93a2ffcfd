// The virtual display host over recording primitives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "quon_render/vdisplay_host.hpp"

namespace {

using quon_render::os::OsVirtualDisplayHost;
using quon_render::port::VirtualDisplaySpec;

// Primitives over a fake set of displays; every call goes to `log`.
struct Fake {
  std::vector<std::string> log;
  std::uint32_t next = 1;
  bool create_ok = true;
  std::set<std::uint32_t> refuse_enable;  // ids that cannot be switched on or off
  std::set<std::uint32_t> refuse_mode;

  quon_render::os::VirtualDisplayPrimitives primitives() {
    quon_render::os::VirtualDisplayPrimitives p;
    p.create = [this](std::uint32_t w, std::uint32_t h, bool hidpi, std::uint32_t refresh,
                      std::string_view name) -> std::optional<std::uint32_t> {
      log.push_back(fmt::format("create {} {}x{} {} {}", name, w, h, hidpi, refresh));
      if (!create_ok) return std::nullopt;
      return next++;
    };
    p.enable = [this](std::uint32_t id, bool on) {
      log.push_back(fmt::format("enable {} {}", id, on));
      return !refuse_enable.contains(id);
    };
    p.set_mode = [this](std::uint32_t id, std::uint32_t w, std::uint32_t h, bool hidpi, std::uint32_t refresh) {
      log.push_back(fmt::format("set_mode {} {}x{} {} {}", id, w, h, hidpi, refresh));
      return !refuse_mode.contains(id);
    };
    p.destroy = [this](std::uint32_t id) { log.push_back(fmt::format("destroy {}", id)); };
    return p;
  }
};

VirtualDisplaySpec spec(const std::string& name, std::uint32_t w = 1280, std::uint32_t h = 720) {
  return VirtualDisplaySpec{name, w, h, true};
}

TEST(VirtualDisplayHost, DestroyPoolsAndTheSameNameTakesThePooledDisplayBack) {
  Fake f;
  OsVirtualDisplayHost host(f.primitives());
  EXPECT_EQ(host.create(spec("Quonix 1")), 1u);
  EXPECT_EQ(host.create(spec("Quonix 2")), 2u);
  host.destroy(1);
  EXPECT_EQ(host.active(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(host.pool(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(host.names().at(1), "Quonix 1");
  f.log.clear();
  // The same name: the same id, nothing new created.
  EXPECT_EQ(host.create(spec("Quonix 1", 1920, 1080)), 1u);
  EXPECT_EQ(f.log, (std::vector<std::string>{"enable 1 true", "set_mode 1 1920x1080 true 0"}));
  EXPECT_EQ(host.active(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(host.pool().empty());
  // Another name: a new display; the pooled one stays off.
  host.destroy(2);
  f.log.clear();
  EXPECT_EQ(host.create(spec("Quonix 3")), 3u);
  EXPECT_EQ(f.log, (std::vector<std::string>{"create Quonix 3 1280x720 true 0"}));
  EXPECT_EQ(host.pool(), (std::vector<std::uint32_t>{2}));
  // set_mode on a pooled display, and anything on an id never handed out, touches nothing.
  f.log.clear();
  EXPECT_FALSE(host.set_mode(2, spec("Quonix 2", 800, 600)));
  EXPECT_FALSE(host.set_mode(77, spec("x")));
  host.destroy(77);
  host.destroy(2);  // already pooled
  EXPECT_TRUE(f.log.empty());
  EXPECT_TRUE(host.set_mode(3, spec("Quonix 3", 800, 600)));
  EXPECT_EQ(host.names().at(3), "Quonix 3");
}

TEST(VirtualDisplayHost, TheEarlierPooledDisplayOfANameIsReused) {
  Fake f;
  OsVirtualDisplayHost host(f.primitives());
  host.create(spec("Quonix 1"));
  host.create(spec("Quonix 1"));  // a second display of the same name
  host.destroy(2);
  host.destroy(1);
  EXPECT_EQ(host.pool(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(host.create(spec("Quonix 1")), 2u);
  EXPECT_EQ(host.pool(), (std::vector<std::uint32_t>{1}));
}

TEST(VirtualDisplayHost, APooledDisplayThatFailsIsDroppedAndReplaced) {
  struct Case {
    bool refuse_enable;
    bool refuse_mode;
    std::vector<std::string> log;
  } cases[] = {
      {true, false, {"enable 1 true", "destroy 1", "create Quonix 1 1280x720 true 0"}},
      {false, true, {"enable 1 true", "set_mode 1 1280x720 true 0", "destroy 1", "create Quonix 1 1280x720 true 0"}},
  };
  for (const Case& c : cases) {
    Fake f;
    OsVirtualDisplayHost host(f.primitives());
    host.create(spec("Quonix 1"));
    host.destroy(1);
    if (c.refuse_enable) f.refuse_enable.insert(1);
    if (c.refuse_mode) f.refuse_mode.insert(1);
    f.log.clear();
    EXPECT_EQ(host.create(spec("Quonix 1")), 2u);
    EXPECT_EQ(f.log, c.log);
    EXPECT_EQ(host.active(), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(host.pool().empty());
    EXPECT_FALSE(host.names().contains(1));
  }
}

TEST(VirtualDisplayHost, FailuresRecordNothing) {
  Fake f;
  OsVirtualDisplayHost host(f.primitives());
  f.create_ok = false;
  EXPECT_EQ(host.create(spec("Quonix 1")), std::nullopt);
  EXPECT_TRUE(host.active().empty());
  EXPECT_TRUE(host.names().empty());
  // A name holding a NUL is refused before the platform is asked.
  f.create_ok = true;
  f.log.clear();
  EXPECT_EQ(host.create(spec(std::string("Quonix\0 1", 9))), std::nullopt);
  EXPECT_TRUE(f.log.empty());
  // A display that cannot be switched off is dropped, not pooled.
  host.create(spec("Quonix 2"));
  f.refuse_enable.insert(1);
  host.destroy(1);
  EXPECT_EQ(f.log.back(), "destroy 1");
  EXPECT_TRUE(host.pool().empty());
  EXPECT_TRUE(host.names().empty());
}

}  // namespace
