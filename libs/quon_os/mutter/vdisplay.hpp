#pragma once
// The application's own virtual monitors on GNOME: one screen-cast session per display with a RecordVirtual stream,
// held for the display's life together with the PipeWire stream that consumes it. Mutter makes the monitor as big,
// and as fast, as that stream's format asks; a new mode asks the stream for a new format, and when Mutter does not
// follow, the monitor is made again in the new size under the same id. A monitor is ours when it is the one a stream
// we hold made. Everything goes with the session when the process ends, killed or not.
//
// Mutter draws the pointer into these monitors' pictures: with the pointer as metadata beside them, Mutter 43 drops
// about one change in two of a virtual monitor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "quon_os/mutter/stream.hpp"

namespace quon_os::mutter::vdisplay {

// A monitor of width x height at `refresh` Hz (0: 60) named `name` ("Quonix Monitor" when empty, NUL bytes
// removed); none when Mutter made none within a few seconds of `clock`.
std::optional<uint32_t> create(uint32_t width, uint32_t height, uint32_t refresh, std::string_view name,
                               base::Clock& clock);
// Whether Mutter's screen-cast service answers.
bool available();
// A new mode for one of ours; false for another display, a size of 0 or above 3840 x 2160.
bool set_mode(uint32_t id, uint32_t width, uint32_t height, uint32_t refresh, base::Clock& clock);
// 1 when the display already shows width x height, 2 when it was switched to that size, 0 otherwise.
int ensure_mode(uint32_t id, uint32_t width, uint32_t height, base::Clock& clock);
// A virtual monitor has no "off" that keeps it: switching one off answers false (the caller destroys it);
// switching on answers whether it is one of ours.
bool enable(uint32_t id, bool on);
// Ends one of ours (its session stops and the monitor goes); other ids change nothing.
void destroy(uint32_t id);
// The stream of one of ours, for its captures; null for another display.
std::shared_ptr<stream::Stream> stream_of(uint32_t id);
// Our displays now.
size_t count();

}  // namespace quon_os::mutter::vdisplay
