// The windows: each a GTK window holding one web view with the bridge, and what the application asks of them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {
namespace {

// Asks the application first: the run_events callback may set prevent_close, and the TRUE returned
// then stops GTK's default destruction, so the window and its registry entry stay. Otherwise the
// View leaves the registry here and FALSE lets GTK finish. destroy_window is the other way out,
// and it does not ask.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  RunEvent event;
  event.kind = RunEventKind::CloseRequested;
  event.label = v->label;
  if (v->impl->options.run_events) v->impl->options.run_events(event);
  if (event.prevent_close) return TRUE;
  // Closed: the window goes from the registry now; GTK destroys it after this handler.
  std::string label = v->label;
  auto* impl = v->impl;
  std::unique_ptr<View> gone;
  {
    // The View is moved out under the lock but torn down after it is released, so no GTK or GLib
    // call runs with registry_mu held.
    std::lock_guard lock(impl->registry_mu);
    auto it = impl->views.find(label);
    if (it != impl->views.end()) {
      gone = std::move(it->second);
      impl->views.erase(it);
    }
  }
  if (gone) {
    // Handlers go before `gone` is freed at the end of this function. GTK's destruction of a
    // visible window still emits "hide", and on_visibility would then write into a freed View.
    g_signal_handlers_disconnect_by_data(gone->window.get(), gone.get());
    g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    g_signal_handlers_disconnect_by_data(gone->ucm.get(), gone.get());
    gone->window.release();  // GTK destroys it after this handler; the content manager goes with `gone`
  }
  return FALSE;
}

// Mirrors GTK's visibility into an atomic, which window_visible reads without calling GTK. Both
// "show" and "hide" lead here; their default handlers have already changed the state, so the value
// read is the new one.
void on_visibility(GtkWidget* w, gpointer data) {
  static_cast<View*>(data)->visible.store(gtk_widget_get_visible(w) != FALSE);
}

// Keeps the minimised flag that window_minimised and focus_now read. FALSE lets the event go on to
// GTK's own handling.
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<View*>(data)->minimized.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

// Counts finished loads over the window's life, including reloads after a lost web process and
// kLostPage. WebKit also reports a failed load as finished, so the count alone does not prove that
// the page loaded.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<View*>(data)->loads;
}

// Lost web content is reloaded up to this many times in a row (each within kReloadRowUs of the one before); after
// that the window shows kLostPage.
constexpr int kMaxReloads = 3;
constexpr gint64 kReloadRowUs = 30 * G_USEC_PER_SEC;
constexpr const char* kLostPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quonix</title></head>"
    "<body style=\"font: 15px sans-serif; margin: 40px; color: #333\">"
    "<h1 style=\"font-size: 18px\">Quonix cannot show this window</h1>"
    "<p>The process that draws it stopped several times in a row. Quit Quonix and open it again.</p></body></html>";

// Gives the middle of the Spanish log sentences below. A reason outside the three cases gets the
// neutral ending after the switch.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "se cayó";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "superó su límite de memoria";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "fue terminado por el programa";
  }
  return "terminó";
}

// The web content process of a window is gone and the window would stay blank: its page is loaded again, and the
// page asks the application for its state as at its first load.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* v = static_cast<View*>(data);
  const auto now = static_cast<gint64>(v->impl->options.clock->now_ns() / 1000);
  // Counts losses less than 30 s apart. Losses at 0, 10, 20 and 30 s give 1, 2, 3 and 4: the first
  // three reload the page and the fourth shows kLostPage. A loss 30 s or more after the previous
  // one starts again at 1. Both times are in microseconds, hence the division of the clock's
  // nanoseconds by 1000.
  v->reloads_in_a_row = v->reloads_in_a_row > 0 && now - v->last_reload_us < kReloadRowUs ? v->reloads_in_a_row + 1 : 1;
  v->last_reload_us = now;
  if (v->reloads_in_a_row > kMaxReloads) {
    base::logger::error("quon_app_lib::shell",
                        "el proceso web de la ventana `{}` {}; perdido {} veces seguidas, no se recarga", v->label,
                        termination_text(reason), v->reloads_in_a_row);
    // The base URI gives the replacement page the application's origin; without one WebKit would
    // treat it as about:blank.
    const std::string base = v->impl->options.page_origin + "/";
    webkit_web_view_load_html(view, kLostPage, base.c_str());
    return;
  }
  base::logger::warn("quon_app_lib::shell", "el proceso web de la ventana `{}` {}; se carga su página de nuevo",
                     v->label, termination_text(reason));
  // Loads the address stored by create_window, not whatever the view showed last, so the window
  // returns to its configured page.
  webkit_web_view_load_uri(view, v->page_uri.c_str());
}

}  // namespace

// gtk_window_present would also show a hidden window and restore a minimised one, so both are left
// alone here. Focusing therefore never changes whether a window is on screen.
void Shell::Impl::focus_now(View& v) {
  if (!gtk_widget_get_visible(v.window.get()) || v.minimized.load()) return;
  gtk_window_present(GTK_WINDOW(v.window.get()));
}

// Hands the move to the window manager as if button 1 were held at the pointer's present position.
// The coordinates are relative to the root window, as gtk_window_begin_move_drag expects. A
// display without a seat or pointer gets no drag.
void Shell::Impl::start_dragging(View& v) {
  GdkDisplay* display = gtk_widget_get_display(v.window.get());
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(v.window.get()), 1, x, y, GDK_CURRENT_TIME);
}

// Builds the window in a fixed order: content manager and bridge script, web view, GTK window and
// decorations, signal handlers, page load, optional show, and last the registry entry. It makes
// GTK calls directly, so it belongs on the main thread. A label already in use fails before
// anything is created.
base::Result<void> Shell::create_window(const WindowSpec& spec) {
  {
    // The lock covers just the lookup, because on_delete takes the same mutex and GTK may run
    // handlers during the calls below. The label stays free until the insertion at the end as long
    // as windows are created from one thread.
    std::lock_guard lock(impl_->registry_mu);
    if (impl_->find(spec.label) != nullptr) {
      return base::fail(base::ErrorKind::Invalid,
                        fmt::format("a window with the label `{}` already exists", spec.label));
    }
  }
  // The View is on the heap, and moving the unique_ptr into the registry does not change its
  // address. The raw pointer given to the signal handlers thus stays valid until the View is
  // destroyed, and they must be disconnected before that.
  auto v = std::make_unique<View>();
  v->impl = impl_.get();
  v->label = spec.label;
  v->ucm.reset(webkit_user_content_manager_new());
  // WebKit's patterns match the host without its port: the access list still looks at the whole origin.
  std::string pages = impl_->options.page_origin;
  // Cuts the port but not the colon of the scheme. With scheme "app", host "h" and port 80, "://"
  // starts at index 3 and the last colon is at 7; 7 > 5, so the text is cut there. Without a port
  // the last colon is the one at 3, and nothing is cut.
  if (auto port = pages.rfind(':'); port != std::string::npos && port > pages.find("://") + 2) pages.resize(port);
  pages += "/*";
  const char* allow[] = {pages.c_str(), nullptr};
  {
    // Injection at document start puts the bridge in place before the page's own scripts run, and
    // the top-frame setting keeps it out of embedded frames. The content manager holds its own
    // reference, so the local one can go at the end of the block. kBridgeScript is passed as a C
    // string and must end in a null character.
    const base::Unique<WebKitUserScript, webkit_user_script_unref> script{
        webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)};
    webkit_user_content_manager_add_script(v->ucm.get(), script.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm.get(), kHandler, nullptr);
  // The signal detail after "::" is the handler's name, so it must stay equal to kHandler or
  // messages from the page will not arrive here.
  g_signal_connect(v->ucm.get(), "script-message-with-reply-received::quon", G_CALLBACK(shell::on_message), v.get());

  // The context and content manager can be given only at construction, which is why g_object_new
  // is used. The new view has a floating reference that its container takes over later: the widget
  // tree owns it, and v->view is a plain pointer valid while the window lives.
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                         "user-content-manager", v->ucm.get(), nullptr));
  if (impl_->options.developer_extras) {
    WebKitSettings* settings = webkit_web_view_get_settings(v->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(decide_policy), v.get());
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load), v.get());
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  v->window.reset(window);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // A side without a minimum takes the configured size. With a width of 900, a height of 600 and
  // just min_width 400, the smallest window is 400 by 600, so it cannot be made lower than it
  // starts.
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = spec.min_width.value_or(spec.width);
    g.min_height = spec.min_height.value_or(spec.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focused ? TRUE : FALSE);
  // The colour is packed as red, green, blue, alpha from the highest byte down, and each byte is
  // scaled to 0..1. 0xFF8000FF gives red 1.0, green 128/255 (about 0.5), blue 0 and alpha 1.0.
  GdkRGBA background{((spec.background >> 24) & 0xFF) / 255.0, ((spec.background >> 16) & 0xFF) / 255.0,
                     ((spec.background >> 8) & 0xFF) / 255.0, (spec.background & 0xFF) / 255.0};
  // A transparent window needs a compositing screen with an RGBA visual; without them it stays opaque in its
  // background colour.
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (spec.transparent && rgba != nullptr && gdk_screen_is_composited(screen)) {
    // The visual has to be chosen before the window is realised, so this must stay ahead of the
    // show below. App-paintable stops GTK from painting the theme's background, and the zero-alpha
    // colour does the same for the web view; either one left out would hide what is behind.
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    background = GdkRGBA{0, 0, 0, 0};
  }
  webkit_web_view_set_background_color(v->view, &background);
  if (spec.overlay_title_bar) {
    // Client-side decorations with no title bar of their own; the window buttons float over the page in a
    // transparent header bar, at its left, where the page leaves its drag region free.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(none, -1, 0);
    // Also has to come before the window is realised, since GTK complains about a title bar set
    // later.
    gtk_window_set_titlebar(GTK_WINDOW(window), none);
    // A screen that does not composite draws no shadows: there the frame GTK would draw around the window (its
    // resize border) is left out, so the window's outer size stays the configured one.
    if (!gdk_screen_is_composited(screen)) {
      gtk_widget_set_name(window, "quon-window");
      const quon_os::glib::Object<GtkCssProvider> frame{gtk_css_provider_new()};
      gtk_css_provider_load_from_data(
          frame.get(), "#quon-window decoration { box-shadow: none; margin: 0; padding: 0; border: none; }", -1,
          nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(frame.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // Names before the colon go on the left side; nothing follows it, so the right side stays
    // empty.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
    // An empty label as custom title keeps the header bar from drawing the window's title over the
    // page.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    // Aligned to the start on both axes, the bar takes just its natural size in the top left
    // corner. With the default fill it would cover the page and take its clicks.
    gtk_widget_set_halign(bar, GTK_ALIGN_START);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_name(bar, "quon-title-bar");
    const quon_os::glib::Object<GtkCssProvider> css{gtk_css_provider_new()};
    gtk_css_provider_load_from_data(
        css.get(), "#quon-title-bar { background: transparent; border: none; box-shadow: none; min-height: 30px; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(v->view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // Shows the children but not the window, whose own show depends on spec.visible.
    gtk_widget_show_all(overlay);
    v->title_bar = bar;
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v->view));
    gtk_widget_show(GTK_WIDGET(v->view));
  }
  // The handlers are connected before the window can be shown, so the first "show" already sets
  // the View's visible flag.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), v.get());
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), v.get());
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), v.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), v.get());

  // Kept in the View because on_web_process_terminated loads the same address again.
  v->page_uri = impl_->options.page_origin + "/" + spec.page;
  webkit_web_view_load_uri(v->view, v->page_uri.c_str());
  if (spec.visible) gtk_widget_show(window);
  {
    std::lock_guard lock(impl_->registry_mu);
    impl_->views.emplace(spec.label, std::move(v));
  }
  return {};
}

// Closes without raising CloseRequested, so the application cannot prevent it. The handlers are
// disconnected before the window is destroyed, so its last signals do not reach the View. Returns
// false for an unknown label, which makes a second call harmless.
bool Shell::destroy_window(const std::string& label) {
  std::unique_ptr<View> gone;
  {
    std::lock_guard lock(impl_->registry_mu);
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return false;
    gone = std::move(it->second);
    impl_->views.erase(it);
  }
  g_signal_handlers_disconnect_by_data(gone->window.get(), gone.get());
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  g_signal_handlers_disconnect_by_data(gone->ucm.get(), gone.get());
  gone->window.reset();
  gone->ucm.reset();
  return true;
}

bool Shell::has_window(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  return impl_->find(label) != nullptr;
}

std::vector<std::string> Shell::labels() const {
  std::lock_guard lock(impl_->registry_mu);
  std::vector<std::string> out;
  for (auto& [l, v] : impl_->views) out.push_back(l);
  return out;
}

// An id already present has its icon replaced. The old icon's last reference may be dropped while
// trays_mu is held, so a TrayIcon destructor must not take that lock.
void Shell::add_tray(std::string id, std::shared_ptr<TrayIcon> tray) {
  std::lock_guard lock(impl_->trays_mu);
  impl_->trays[std::move(id)] = std::move(tray);
}

// Reads the flag kept by on_visibility rather than asking GTK, so the registry lock is enough.
base::Result<bool> Shell::window_visible(std::string_view label) {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(std::string(label));
  if (v == nullptr) return base::fail(base::ErrorKind::NotFound, fmt::format("window not found: {}", label));
  return v->visible.load();
}

base::Result<bool> Shell::window_minimised(std::string_view label) {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(std::string(label));
  if (v == nullptr) return base::fail(base::ErrorKind::NotFound, fmt::format("window not found: {}", label));
  return v->minimized.load();
}

base::Result<void> Shell::window_show(std::string_view label) {
  return impl_->with_window(label, [](View& v) { gtk_widget_show(v.window.get()); });
}

base::Result<void> Shell::window_hide(std::string_view label) {
  return impl_->with_window(label, [](View& v) { gtk_widget_hide(v.window.get()); });
}

base::Result<void> Shell::window_focus(std::string_view label) {
  return impl_->with_window(label, [](View& v) { Impl::focus_now(v); });
}

base::Result<void> Shell::window_set_size(std::string_view label, Size size) {
  return impl_->with_window(label, [size](View& v) {
    auto w = static_cast<int>(size.width);
    auto h = static_cast<int>(size.height);
    // The default size does not alter a window that has already been shown, so the resize follows
    // it. The casts drop any fraction.
    gtk_window_set_default_size(GTK_WINDOW(v.window.get()), w, h);
    gtk_window_resize(GTK_WINDOW(v.window.get()), w, h);
  });
}

base::Result<void> Shell::window_set_min_size(std::string_view label, std::optional<Size> size) {
  return impl_->with_window(label, [size](View& v) {
    if (!size) {
      // No size means no minimum: empty hint flags remove the one set earlier, here or in
      // create_window.
      gtk_window_set_geometry_hints(GTK_WINDOW(v.window.get()), nullptr, nullptr, GdkWindowHints(0));
      return;
    }
    GdkGeometry g{};
    g.min_width = static_cast<int>(size->width);
    g.min_height = static_cast<int>(size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(v.window.get()), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}

base::Result<void> Shell::window_centre(std::string_view label) {
  return impl_->with_window(label, [](View& v) {
    GtkWindow* w = GTK_WINDOW(v.window.get());
    GdkDisplay* display = gtk_widget_get_display(v.window.get());
    GdkWindow* gdk = gtk_widget_get_window(v.window.get());
    // A window not yet realised has no GdkWindow, so the primary monitor stands in. A display may
    // name no primary, in which case the first monitor is used, and with no monitor at all the
    // window stays where it is.
    GdkMonitor* monitor =
        gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    // Centres in the work area, which leaves out panels. For an area at (0, 30) of 1920 by 1050
    // and a window of 800 by 600, the position is (560, 255). A window larger than the area
    // extends past both edges equally.
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

// The id is checked on the calling thread so that an unknown one can be reported at once. Success
// means the change was handed to the main thread, not that the icon has already changed.
base::Result<void> Shell::tray_set_visible(std::string_view id, bool visible) {
  {
    std::lock_guard lock(impl_->trays_mu);
    if (impl_->trays.find(id) == impl_->trays.end()) {
      return base::fail(base::ErrorKind::NotFound, fmt::format("tray icon not found: {}", id));
    }
  }
  // The id is copied because the caller's view may not outlive this call. The icon is looked up
  // again, as it may have been replaced since the check, and the shared_ptr copy lets set_visible
  // run without trays_mu.
  impl_->on_main([id = std::string(id), visible](Impl& self) {
    std::shared_ptr<TrayIcon> tray;
    {
      std::lock_guard lock(self.trays_mu);
      auto it = self.trays.find(id);
      if (it != self.trays.end()) tray = it->second;
    }
    if (tray) tray->set_visible(visible);
  });
  return {};
}

void Shell::set_default_icon(const std::vector<uint8_t>& rgba, int width, int height) {
  // Takes tightly packed RGBA, 4 bytes a pixel: a 32 by 32 icon needs exactly 4096 bytes. Anything
  // else is ignored and the earlier default stays. The product is computed in size_t so that it
  // cannot overflow int.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return;
  const quon_os::glib::Object<GdkPixbuf> pixbuf{[&] {
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to them, so neither the
    // caller's vector nor `bytes` has to outlive this block.
    const quon_os::glib::Bytes bytes{g_bytes_new(rgba.data(), rgba.size())};
    return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  }()};
  gtk_window_set_default_icon(pixbuf.get());
}

// The pointer is returned after the lock is released and carries no ownership. It is good while
// the window exists, so use it on the main thread and do not store it. The same holds for
// web_view.
void* Shell::gtk_window(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->window.get() : nullptr;
}

void* Shell::web_view(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->view : nullptr;
}

// Returns 0 both for an unknown label and for a window that has finished no load yet.
int Shell::loads_finished(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->loads : 0;
}

}  // namespace quon_app_lib::shell
