// The choice of the desktop backend from the session's facts, and what each choice lacks.
#include "quon_os/session.hpp"

#include <gtest/gtest.h>

namespace {

using quon_os::session::Backend;
using quon_os::session::Capability;
using quon_os::session::Facts;

TEST(SessionChoice, GnomeOnWaylandOnlyWithMutterOnTheBusElseX11) {
  struct Case {
    Facts facts;
    Backend backend;
    bool supported;
  };
  const Case cases[] = {
      {{"wayland-0", "wayland", true}, Backend::Mutter, true},
      {{"wayland-0", "wayland", false}, Backend::X11, false},  // another Wayland desktop
      {{"", "wayland", true}, Backend::X11, true},             // no Wayland display to talk to
      {{"wayland-0", "x11", true}, Backend::X11, true},        // a Wayland display inside an X11 session
      {{"", "x11", false}, Backend::X11, true},
      {{"", "", false}, Backend::X11, true},  // a hidden display of scripts/run, CI
  };
  for (const Case& c : cases) {
    const auto s = quon_os::session::decide(c.facts);
    EXPECT_EQ(s.backend, c.backend) << c.facts.wayland_display << "/" << c.facts.session_type;
    EXPECT_EQ(s.supported, c.supported) << c.facts.wayland_display << "/" << c.facts.session_type;
    EXPECT_EQ(s.session_type, c.facts.session_type);
  }
}

TEST(SessionChoice, WhatEachDesktopLacks) {
  EXPECT_TRUE(quon_os::session::decide({"", "x11", false}).missing.empty());
  const auto gnome = quon_os::session::decide({"wayland-0", "wayland", true}).missing;
  EXPECT_EQ(gnome, (std::vector<Capability>{Capability::Text, Capability::ArrangeChord, Capability::Pointer}));
  // Elsewhere on Wayland nothing works as it should.
  const auto other = quon_os::session::decide({"wayland-0", "wayland", false}).missing;
  EXPECT_EQ(other.size(), std::size(quon_os::session::kAll));
  for (Capability c : quon_os::session::kAll) EXPECT_FALSE(quon_os::session::capability_key(c).empty());
}

}  // namespace
