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
    bool desktop;
  };
  const Case cases[] = {
      {{"wayland-0", "wayland", true, false, ":0"}, Backend::Mutter, true, true},
      {{"wayland-0", "wayland", false, false, ":0"}, Backend::X11, false, true},  // another Wayland desktop
      {{"", "wayland", true, false, ":0"}, Backend::X11, true, true},             // no Wayland display to talk to
      {{"wayland-0", "x11", true, false, ":0"}, Backend::X11, true, true},  // a Wayland display inside an X11 session
      {{"", "x11", false, false, ":0"}, Backend::X11, true, true},
      {{"", "", false, false, ":99"}, Backend::X11, true, true},                // a hidden display of scripts/run, CI
      {{"", "tty", false, false, "localhost:10.0"}, Backend::X11, true, true},  // a remote shell showing X here
      // Neither an X display nor a Wayland session: a console or a remote shell.
      {{"", "tty", false, false, ""}, Backend::X11, true, false},
      {{"", "", false, false, ""}, Backend::X11, true, false},
      {{"", "wayland", true, false, ""}, Backend::X11, true, false},
  };
  for (const Case& c : cases) {
    const auto s = quon_os::session::decide(c.facts);
    const std::string what = c.facts.wayland_display + "/" + c.facts.session_type + "/" + c.facts.x_display;
    EXPECT_EQ(s.backend, c.backend) << what;
    EXPECT_EQ(s.supported, c.supported) << what;
    EXPECT_EQ(s.desktop, c.desktop) << what;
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
