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
  struct Case {
    Facts facts;
    std::vector<Capability> missing;
  };
  const std::vector<Capability> every(std::begin(quon_os::session::kAll), std::end(quon_os::session::kAll));
  const Case cases[] = {
      {{"", "x11", false, false}, {}},
      {{"", "x11", false, true}, {}},
      // GNOME: the chord and the pointer come from the input devices, when this user may read them.
      {{"wayland-0", "wayland", true, false}, {Capability::Text, Capability::ArrangeChord, Capability::Pointer}},
      {{"wayland-0", "wayland", true, true}, {Capability::Text}},
      // Elsewhere on Wayland nothing works as it should, readable devices or not.
      {{"wayland-0", "wayland", false, false}, every},
      {{"wayland-0", "wayland", false, true}, every},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quon_os::session::decide(c.facts).missing, c.missing)
        << c.facts.session_type << " mutter " << c.facts.mutter_on_bus << " evdev " << c.facts.evdev_readable;
  for (Capability c : quon_os::session::kAll) EXPECT_FALSE(quon_os::session::capability_key(c).empty());
}

}  // namespace
