#pragma once
// Owners of what Xlib hands out (replies, lists, images, an event's extra data) and of the server's objects this
// process makes (windows, pixmaps), released on the connection that made them. Brings in Xlib's macros: include
// it after the project's other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base/handle.hpp"
#include "base/unique.hpp"

namespace quon_os::x11 {

// A reply or a list Xlib allocated for us (a keyboard mapping, a property's data, a window's children).
template <class T>
using Freed = base::Unique<T, XFree>;

// Owner: an image from XGetImage or XShmCreateImage (XDestroyImage is a macro, not a function to name).
inline void destroy_image(XImage* image) { XDestroyImage(image); }
using Image = base::Unique<XImage, destroy_image>;

using OwnedWindow = base::Handle<Window, XDestroyWindow, Display*>;
using OwnedPixmap = base::Handle<Pixmap, XFreePixmap, Display*>;
using OwnedGc = base::Handle<GC, XFreeGC, Display*>;
using OwnedCursor = base::Handle<Cursor, XFreeCursor, Display*>;

// An event's extra data (XInput2's), held from XGetEventData until XFreeEventData.
using EventData = base::Handle<XGenericEventCookie*, XFreeEventData, Display*>;

}  // namespace quon_os::x11
