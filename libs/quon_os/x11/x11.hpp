#pragma once
// Connections to the X server. Xlib ends the process on an X protocol error or a lost connection unless told
// otherwise: every connection here is opened through `open`, which first (once per process) makes Xlib
// thread-safe and installs handlers that turn both into values the caller reads (`take_error`, `lost`).

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique.hpp"

// Xlib's own declaration of the connection type, without Xlib's macros (None, Status, Success...), which
// would break other headers included after this one.
struct _XDisplay;
typedef struct _XDisplay Display;  // NOLINT: the same declaration as Xlib's

namespace quon_os::x11 {

// XInitThreads and the error handlers, once per process; `open` calls it. Call it before any other Xlib use.
void init();

// Closes a connection and forgets that it was lost: the owner's release function.
void close_display(Display* d);
using Connection = base::Unique<Display, close_display>;

// Opens a connection to `name`, or to $DISPLAY when empty; a refused first try is tried once more after a pause
// on `clock`. Failure: "no se pudo abrir el servidor X «name»".
base::Result<Connection> open(std::string_view name = {}, base::Clock& clock = base::system_clock());

// The error code of the last X protocol error reported on this thread since the previous call (0: none), and
// clears it. Errors arrive with the reply or XSync that follows the failing request.
int take_error();

// True once the connection was lost (the server went away); every later call on it answers nothing.
bool lost(Display* d);

// The display name of a connection, for texts.
std::string name_of(Display* d);

}  // namespace quon_os::x11
