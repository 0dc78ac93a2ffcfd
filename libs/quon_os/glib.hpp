#pragma once
// Owners of GLib's objects: a reference to a GObject (Pango's, GTK's, WebKit's ...), a string GLib allocated, an
// error, bytes, a main loop, a source and the id of an attached source. An error filled in through an out
// parameter is owned once the call returns:
//   GError* raw = nullptr;
//   g_app_info_launch_default_for_uri(uri, nullptr, &raw);
//   const glib::Error error{raw};
#include <glib-object.h>

#include "base/handle.hpp"
#include "base/unique.hpp"

namespace quon_os::glib {

template <class T>
using Object = base::Unique<T, g_object_unref>;
using Chars = base::Unique<char, g_free>;
using Error = base::Unique<GError, g_error_free>;
using Bytes = base::Unique<GBytes, g_bytes_unref>;
using MainLoop = base::Unique<GMainLoop, g_main_loop_unref>;
using Source = base::Unique<GSource, g_source_unref>;
// An attached source (a timeout, a signal watch), removed from its context by its id.
using SourceId = base::Handle<guint, g_source_remove>;

}  // namespace quon_os::glib
