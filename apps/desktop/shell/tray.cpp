/*
 * Puts an application indicator with a two-item menu in the desktop's tray and turns its
 * activations into window and exit requests. Creation builds the menu, writes the icon to a
 * temporary directory, hands both to the indicator and makes it active. Menu activations go
 * through one callback, which picks the handler by the id stored on the item. The indicator's
 * owner keeps the application handle behind those callbacks and removes the icon files on
 * destruction.
 */
#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

#include "quon_os/glib.hpp"

namespace quon_app_lib {

void on_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, const TrayEvent& event) {
  // Only the release of the left button counts, so a press and release toggle the popover once.
  if (!event.click || event.button != TrayButton::Left || event.state != TrayButtonState::Up) return;
  auto visible = app.window_visible("popover");
  // A popover that does not exist ends the click here; any other query error falls through and
  // tries to show it.
  if (!visible && visible.error().kind == base::ErrorKind::NotFound) return;
  if (visible && *visible) {
    (void)app.window_hide("popover");
    return;
  }
  (void)app.window_show("popover");
  (void)app.window_focus("popover");
}

namespace tray {

// Members are destroyed in reverse order, so the declaration order here is the teardown order.
struct Indicator::Parts {
  std::unique_ptr<AppHandle> app;  // the menu's handlers hold it: it goes last
  quon_os::glib::Object<GtkWidget> menu;
  quon_os::glib::Object<AppIndicator> indicator;
};

namespace {

void activated(GtkMenuItem* item, gpointer data) {
  auto* app = static_cast<AppHandle*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quon-id"));
  if (id == nullptr) return;
  if (std::string_view(id) == "secondary") {
    // The indicator's middle click arrives as this item's activation and is passed on as a
    // left-button release, which toggles the popover.
    on_tray_icon_event(*app, TrayEvent{true, TrayButton::Left, TrayButtonState::Up});
  } else {
    on_tray_menu_event(*app, id);
  }
}

GtkWidget* item(const char* id, const char* text, AppHandle* app) {
  GtkWidget* w = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(w), "quon-id", g_strdup(id), g_free);
  g_signal_connect(w, "activate", G_CALLBACK(activated), app);
  return w;
}

// Writes the icon as "quon-tray.png" in a fresh private directory; the file's path, empty on failure.
std::string write_icon(const context::Icon& icon, std::string& dir_out) {
  // Rejects pixels that do not fill the image exactly: 32 by 32 needs 4096 bytes. The pixbuf below
  // reads by these dimensions without knowing the buffer's length.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return {};
  GError* error = nullptr;
  const quon_os::glib::Chars dir{g_dir_make_tmp("quon-tray-XXXXXX", &error)};
  const quon_os::glib::Error no_dir{error};
  if (!dir) return {};
  // Set before saving, so the destructor can remove the directory even when no image gets written.
  dir_out = dir.get();
  // The pixbuf borrows the pixels without copying them, so the icon must outlive it; a row is
  // width * 4 bytes.
  const quon_os::glib::Object<GdkPixbuf> pixbuf{
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr)};
  std::string path = dir_out + "/quon-tray.png";
  GError* not_saved = nullptr;
  const bool ok = pixbuf && gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &not_saved, nullptr);
  const quon_os::glib::Error held{not_saved};
  return ok ? path : std::string{};
}

}  // namespace

Indicator::~Indicator() {
  parts_.reset();  // the indicator, its menu, then the handlers' application handle
  // The file goes first, because only an empty directory can be removed.
  if (!icon_path_.empty()) g_unlink(icon_path_.c_str());
  if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
}

void Indicator::set_visible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(parts_->indicator.get(),
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

base::Result<std::shared_ptr<Indicator>> create(const AppHandle& app, const context::Icon& icon) {
  std::shared_ptr<Indicator> out(new Indicator());
  out->parts_ = std::make_unique<Indicator::Parts>();
  out->parts_->app = std::make_unique<AppHandle>(app);
  // This heap address stays valid for the signal handlers while the shared indicator changes
  // hands.
  AppHandle* handlers = out->parts_->app.get();
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it gives the parts a reference of their own.
  out->parts_->menu.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item("open", "Open Quonix", handlers));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item("quit", "Quit Quonix", handlers));
  // Reaches only the items appended so far, so the one added next stays hidden.
  gtk_widget_show_all(menu);
  // The middle button's target: part of the menu (the indicator activates only its own items), never shown.
  GtkWidget* secondary = item("secondary", "Quonix", handlers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), secondary);

  out->icon_path_ = write_icon(icon, out->icon_dir_);
  AppIndicator* indicator = app_indicator_new(std::string(kId).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here drops the last reference to the result, whose destructor releases the menu and
  // deletes the icon files.
  if (indicator == nullptr) return base::fail(base::ErrorKind::Internal, "the tray icon could not be made");
  out->parts_->indicator.reset(indicator);
  if (!out->icon_path_.empty()) {
    app_indicator_set_icon_theme_path(indicator, out->icon_dir_.c_str());
    // The name must match the written file's name without its extension, as it is looked up in the
    // theme path.
    app_indicator_set_icon_full(indicator, "quon-tray", std::string(kTooltip).c_str());
  }
  app_indicator_set_title(indicator, std::string(kTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, secondary);
  out->set_visible(true);
  return out;
}

}  // namespace tray
}  // namespace quon_app_lib
