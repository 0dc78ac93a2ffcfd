#pragma once
// One frame of the spatial desktop's interaction: the world cursor follows the pointer or stays in the world,
// a grab in progress moves or resizes its tile, the windows are projected, the chrome machine runs for at most
// one window, and the chrome's events start and end grabs. All state lives in the three records the owner
// lends to every call (workspace, chrome machine, session cursor); time comes only from `now`.
//
// Angles are radians (yaw right, pitch up); lengths are view pixels, x right and y down from the view's
// top-left corner; s is the interface scale.
#include <cstdint>
#include <optional>
#include <vector>

#include "vorta/chrome_state.hpp"
#include "vorta/cursor.hpp"
#include "vorta/spatial.hpp"
#include "vorta/spatial_grab.hpp"
#include "vorta/widgets/window_chrome.hpp"
#include "vorta/workspace.hpp"

namespace vorta::spatial_session {

// The pointer's place in the world, kept by the owner from frame to frame.
struct SessionCursor {
  bool valid = false;  // the cursor has a world direction
  cursor::WorldCursor cursor;
  spatial_grab::Grab grab;  // mode spatial_grab::kNoGrab: none
  bool hidden = false;      // parked at the view's edge; hovers nothing
};

// What one window's chrome holds: the arguments of its chrome layout.
struct WindowChrome {
  std::uint64_t menu_rows = 0;
  std::uint64_t badge_count = 0;
  widgets::window_chrome::PickerSlots pickers{};
  std::uint32_t id = 0;
  float title_width = 0;
  float address_width = 0;
  float pill_offset = 0;  // also the window's extra bottom band while it is moved or resized
  std::optional<widgets::window_chrome::NavFlags> nav;
};

struct SpatialInput {
  std::optional<std::uint32_t> preferred;  // the workspace's focus: wins the hover when the pointer is on it
  workspace::Optics optics;
  std::vector<std::uint32_t> ids;  // the windows to resolve, in the owner's order
  std::vector<WindowChrome> windows;
  std::uint64_t now = 0;  // ms of the caller's clock
  cursor::HeadAngles head;
  workspace::Size view;
  spatial::Point pointer{-10000.0f, -10000.0f};  // (-10000, -10000) without a pointer
  float ui_scale = 1;
  bool pointer_present = false;
  bool drive = false;   // the cursor follows the pointer this frame
  bool reveal = false;  // a hidden cursor shows again
  bool held = false;    // the pointer's button is down
  bool chrome = false;  // run the chrome machine this frame
};

struct SpatialOutput {
  spatial::ResolvedFrame frame;
  std::vector<chrome_state::ChromeEvent> events;
  chrome_state::ChromeView view;
  spatial::Point cursor;  // where the cursor is drawn (also when hidden)
  spatial_grab::GrabMode grab = spatial_grab::kNoGrab;
};

SpatialOutput spatial_tick(workspace::Workspace& ws, chrome_state::ChromeMachine& machine, SessionCursor& cursor,
                           const SpatialInput& in);

}  // namespace vorta::spatial_session
