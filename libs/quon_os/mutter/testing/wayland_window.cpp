// A small GTK 3 program for the GNOME tests: a window filled with one colour, full screen on the monitor that
// holds a given point of the desktop (Wayland lets a client choose its output, not its place). It tells on
// standard output what reaches it and obeys commands on standard input, one line each.
//
//   quon_os_wayland_window RRGGBB X Y
//
// Output: "ready W H" (drawn full screen, W x H), "motion X Y" (also for the pointer coming in), "press B X Y",
// "release B X Y", "key NAME", "scroll up|down|left|right". Input: "colour RRGGBB" (repaint), "rect X Y W H RRGGBB"
// (paint that rectangle alone, the rest left as it is), "cursor 0|1" (one of two square pointer pictures over the
// window), "animate" (a new colour every frame the compositor lets it draw, until "colour"), "copy TEXT" (owns the
// clipboard with TEXT; answers "copied"), "paste" (answers "pasted TEXT", TEXT empty when the clipboard gave
// none), "quit".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/unique.hpp"

namespace {

struct App {
  GtkWidget* window = nullptr;
  double r = 0, g = 0, b = 0;
  GdkRectangle patch{0, 0, 0, 0};  // painted over the colour in its own
  double pr = 0, pg = 0, pb = 0;
  bool ready = false;
  base::Unique<GdkCursor, g_object_unref> cursors[2];
  guint animation = 0;
  unsigned step = 0;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void parse_colour(const char* hex, double& r, double& g, double& b) {
  const unsigned long v = std::strtoul(hex, nullptr, 16);
  r = ((v >> 16) & 0xFF) / 255.0;
  g = ((v >> 8) & 0xFF) / 255.0;
  b = (v & 0xFF) / 255.0;
}

void set_colour(App& app, const char* hex) { parse_colour(hex, app.r, app.g, app.b); }

// An opaque square of `side` pixels in one colour, hotspot in its middle.
GdkCursor* square_cursor(GdkDisplay* display, int side, guint32 rgb) {
  base::Unique<GdkPixbuf, g_object_unref> pb{gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side)};
  gdk_pixbuf_fill(pb.get(), (rgb << 8) | 0xFF);
  return gdk_cursor_new_from_pixbuf(display, pb.get(), side / 2, side / 2);
}

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto& app = *static_cast<App*>(data);
  cairo_set_source_rgb(cr, app.r, app.g, app.b);
  cairo_paint(cr);
  if (app.patch.width > 0) {
    cairo_set_source_rgb(cr, app.pr, app.pg, app.pb);
    cairo_rectangle(cr, app.patch.x, app.patch.y, app.patch.width, app.patch.height);
    cairo_fill(cr);
  }
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  GdkWindow* gw = gtk_widget_get_window(app.window);
  const bool full = gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (!app.ready && full) {
    app.ready = true;
    say("ready " + std::to_string(width) + " " + std::to_string(height));
  }
  return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
  say("motion " + std::to_string(int(e->x)) + " " + std::to_string(int(e->y)));
  return FALSE;
}

// The pointer coming in from elsewhere arrives as an enter, with its place.
gboolean on_enter(GtkWidget*, GdkEventCrossing* e, gpointer) {
  say("motion " + std::to_string(int(e->x)) + " " + std::to_string(int(e->y)));
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer) {
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return FALSE;
  say(std::string(e->type == GDK_BUTTON_PRESS ? "press " : "release ") + std::to_string(e->button) + " " +
      std::to_string(int(e->x)) + " " + std::to_string(int(e->y)));
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  const char* name = gdk_keyval_name(e->keyval);
  say(std::string("key ") + (name != nullptr ? name : "?"));
  return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  const char* dir = nullptr;
  switch (e->direction) {
    case GDK_SCROLL_UP:
      dir = "up";
      break;
    case GDK_SCROLL_DOWN:
      dir = "down";
      break;
    case GDK_SCROLL_LEFT:
      dir = "left";
      break;
    case GDK_SCROLL_RIGHT:
      dir = "right";
      break;
    default:
      break;
  }
  if (dir != nullptr) say(std::string("scroll ") + dir);
  return FALSE;
}

gboolean on_tick(GtkWidget* w, GdkFrameClock*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  ++app.step;
  app.r = (app.step * 37 % 256) / 255.0;
  app.g = (app.step * 101 % 256) / 255.0;
  app.b = (app.step * 13 % 256) / 255.0;
  gtk_widget_queue_draw(w);
  return G_SOURCE_CONTINUE;
}

gboolean on_input(GIOChannel* ch, GIOCondition, gpointer data) {
  auto& app = *static_cast<App*>(data);
  gchar* raw = nullptr;
  gsize len = 0;
  const GIOStatus st = g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr);
  base::Unique<gchar, g_free> line{raw};
  if (st != G_IO_STATUS_NORMAL || !line) {
    gtk_main_quit();
    return FALSE;
  }
  std::string cmd(line.get(), len);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.rfind("colour ", 0) == 0) {
    if (app.animation != 0) gtk_widget_remove_tick_callback(app.window, app.animation);
    app.animation = 0;
    set_colour(app, cmd.c_str() + 7);
    app.patch = GdkRectangle{0, 0, 0, 0};
    gtk_widget_queue_draw(app.window);
  } else if (cmd.rfind("rect ", 0) == 0) {
    char hex[16] = {0};
    GdkRectangle r{};
    if (std::sscanf(cmd.c_str() + 5, "%d %d %d %d %15s", &r.x, &r.y, &r.width, &r.height, hex) == 5) {
      app.patch = r;
      parse_colour(hex, app.pr, app.pg, app.pb);
      gtk_widget_queue_draw_area(app.window, r.x, r.y, r.width, r.height);
    }
  } else if (cmd == "cursor 0" || cmd == "cursor 1") {
    gdk_window_set_cursor(gtk_widget_get_window(app.window), app.cursors[cmd.back() - '0'].get());
    gdk_display_flush(gdk_display_get_default());
  } else if (cmd == "animate" && app.animation == 0) {
    app.animation = gtk_widget_add_tick_callback(app.window, on_tick, &app, nullptr);
  } else if (cmd.rfind("copy ", 0) == 0) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), cmd.c_str() + 5, -1);
    say("copied");
  } else if (cmd == "paste") {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer) { say(std::string("pasted ") + (text != nullptr ? text : "")); },
        nullptr);
  } else if (cmd == "quit") {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RRGGBB X Y\n", argv[0]);
    return 2;
  }
  App app;
  set_colour(app, argv[1]);
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  GdkDisplay* display = gdk_display_get_default();
  int monitor = -1;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) monitor = i;
  }
  if (monitor < 0) {
    std::fprintf(stderr, "no monitor holds %d,%d\n", x, y);
    return 3;
  }
  app.cursors[0].reset(square_cursor(display, 16, 0x2060C0));
  app.cursors[1].reset(square_cursor(display, 24, 0xC06020));
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(app.window), FALSE);
  gtk_widget_add_events(app.window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                        GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK | GDK_SCROLL_MASK);
  g_signal_connect(app.window, "draw", G_CALLBACK(on_draw), &app);
  g_signal_connect(app.window, "motion-notify-event", G_CALLBACK(on_motion), &app);
  g_signal_connect(app.window, "enter-notify-event", G_CALLBACK(on_enter), &app);
  g_signal_connect(app.window, "button-press-event", G_CALLBACK(on_button), &app);
  g_signal_connect(app.window, "button-release-event", G_CALLBACK(on_button), &app);
  g_signal_connect(app.window, "key-press-event", G_CALLBACK(on_key), &app);
  g_signal_connect(app.window, "scroll-event", G_CALLBACK(on_scroll), &app);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(app.window), gdk_display_get_default_screen(display), monitor);
  gtk_widget_show_all(app.window);
  base::Unique<GIOChannel, g_io_channel_unref> in{g_io_channel_unix_new(0)};
  g_io_add_watch(in.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &app);
  gtk_main();
  return 0;
}
