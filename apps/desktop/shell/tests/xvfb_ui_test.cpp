// The embedded web UI in the real WebKitGTK window on the test Xvfb: the page and its policy as the program
// serves them, the bridge, the access list, an event from the native side, and a picture of the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/unique.hpp"
#include "process/run.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "testing/page.hpp"

namespace quon_app_lib::shell {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::snapshot_png;
using quon_app_lib::testing::wait_loaded;

class XvfbEmbeddedUi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quon_app_lib::testing::gui_environment()); }
};

std::string shots_dir() {
  const auto dir = std::filesystem::path(QUON_UI_SHOTS);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Window "main" at its compact size, showing `page`.
WindowSpec main_spec(const std::string& page = "index.html") {
  WindowSpec main;
  main.label = "main";
  main.page = page;
  main.title = "Quonix";
  main.width = 440;
  main.height = 600;
  return main;
}

TEST_F(XvfbEmbeddedUi, MainShowsTheEmbeddedPageUnderItsPolicy) {
  Options o;
  o.page_server = context::embedded_pages();
  // The application's command table is not part of this test: it answers the version only.
  o.commands = [](const Call& call, Reply& reply) {
    if (call.name != "app_version") return false;
    reply.resolve("\"0.1.0\"");
    return true;
  };
  Shell shell(std::move(o), AppConfig{});
  ASSERT_TRUE(shell.create_window(main_spec()));
  ASSERT_TRUE(wait_loaded(shell, "main"));

  // The page's module ran and its kit's style element got past the policy with the page's nonce.
  EXPECT_EQ(run_js(shell, "main", R"(
    for (const end = Date.now() + 25000; Date.now() < end && !document.getElementById('qn-keyframes');)
      await new Promise((r) => setTimeout(r, 25));
    const kit = document.getElementById('qn-keyframes');
    return [document.documentElement.lang.length === 2, kit !== null && kit.sheet.cssRules.length > 20,
            kit !== null && /^\d+$/.test(kit.nonce)];)"),
            "[true,true,true]");

  EXPECT_EQ(run_js(shell, "main", "return await __QUON__.invoke('app_version');"), R"("0.1.0")");
  EXPECT_EQ(run_js(shell, "main",
                   "try { await __QUON__.invoke('plugin:window|set_size', {width: 1}); return 'ok'; } "
                   "catch (e) { return e; }"),
            R"("Command plugin:window|set_size not allowed by ACL")");

  // A settings event from the native side reaches the page's own listener with its payload.
  ASSERT_EQ(run_js(shell, "main", R"(
    window.settingsSeen = [];
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    await __QUON__.listen('quon://settings', (e) => settingsSeen.push(e.payload));
    return true;)"),
            "true");
  ASSERT_TRUE(shell.deliver(std::nullopt, "quon://settings", R"({"menuBar":false,"autoOpen":true})"));
  EXPECT_EQ(run_js(shell, "main", R"(
    for (const end = Date.now() + 25000; Date.now() < end && settingsSeen.length === 0;)
      await new Promise((r) => setTimeout(r, 25));
    return settingsSeen.map((p) => [p.menuBar, p.autoOpen]);)"),
            "[[false,true]]");

  // Nothing so far broke the policy; an inline script without the nonce does.
  EXPECT_EQ(run_js(shell, "main", "return violations;"), "[]");
  EXPECT_EQ(run_js(shell, "main", R"(
    const s = document.createElement('script');
    s.textContent = 'window.ran = true';
    document.body.appendChild(s);
    for (const end = Date.now() + 25000; Date.now() < end && violations.length === 0;)
      await new Promise((r) => setTimeout(r, 25));
    return [window.ran === true, violations.some((v) => v.startsWith('script-src'))];)"),
            "[false,true]");
}

// Without the application's command table every command fails and the views show their fallbacks: no glasses, a
// closed space, so window "main" is in phone mode.
TEST_F(XvfbEmbeddedUi, PhoneScreenPairingCodeAndPopoverInTheRealWindows) {
  Options o;
  o.page_server = context::embedded_pages();
  Shell shell(std::move(o), AppConfig{});
  ASSERT_TRUE(shell.create_window(main_spec("index.html?lang=en")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  const std::string wait_for_phone = R"(
    for (const end = Date.now() + 25000; Date.now() < end;) {
      const p = document.querySelector('[data-phone]');
      if (p && p.dataset.phone === WANT) return [p.dataset.phone, document.body.innerText];
      await new Promise((r) => setTimeout(r, 25));
    }
    return ['none', document.body.innerText];)";
  auto phone_state = [&](const std::string& want) {
    std::string body = wait_for_phone;
    body.replace(body.find("WANT"), 4, "'" + want + "'");
    return run_js(shell, "main", body);
  };
  // Nothing told the page that the computer is announced on the network: it claims no visibility.
  const std::string waiting = phone_state("waiting");
  EXPECT_NE(waiting.find(R"(["waiting",)"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find("visible on your network"), std::string::npos) << waiting;
  // Once the pairing status says so, it does; the texts speak of a PC: WebKitGTK's user agent names Linux.
  ASSERT_TRUE(shell.deliver(std::nullopt, "quon://remote",
                            R"({"on":true,"asking":null,"code":null,"connected":[],"error":null,)"
                            R"("announce":"registered"})"));
  EXPECT_EQ(run_js(shell, "main", R"(
    for (const end = Date.now() + 25000; Date.now() < end && !document.body.innerText.includes('visible on');)
      await new Promise((r) => setTimeout(r, 25));
    return document.body.innerText.includes('This PC is visible on your network');)"),
            "true");
  EXPECT_TRUE(snapshot_png(shell, "main", shots_dir() + "/webkit-main.png"));

  ASSERT_TRUE(shell.deliver(std::nullopt, "quon://remote",
                            R"({"on":true,"asking":"Pixel 8","code":"428163","connected":[],"error":null,)"
                            R"("announce":"registered"})"));
  const std::string pairing = phone_state("pairing");
  EXPECT_NE(pairing.find(R"(["pairing",)"), std::string::npos) << pairing;
  EXPECT_NE(pairing.find("428"), std::string::npos) << pairing;
  EXPECT_NE(pairing.find("Pixel 8 wants to connect"), std::string::npos) << pairing;
  EXPECT_TRUE(snapshot_png(shell, "main", shots_dir() + "/webkit-main-code.png"));

  WindowSpec popover;
  popover.label = "popover";
  popover.page = "index.html?view=popover&lang=en";
  popover.title = "Quonix";
  popover.width = 360;
  popover.height = 580;
  ASSERT_TRUE(shell.create_window(popover));
  ASSERT_TRUE(wait_loaded(shell, "popover"));
  EXPECT_EQ(run_js(shell, "popover", R"(
    for (const end = Date.now() + 25000; Date.now() < end && !document.body.innerText.includes('No glasses');)
      await new Promise((r) => setTimeout(r, 25));
    return document.body.innerText.includes('No glasses') && document.body.innerText.includes('Preview on this PC');)"),
            "true");
  EXPECT_TRUE(snapshot_png(shell, "popover", shots_dir() + "/webkit-popover.png"));
}

// On a GNOME on Wayland session as the native side reports it (no clipboard, chord, pointer or full screen): the
// band over "main", Open space disabled with its reason, and the settings' line per missing capability, in Spanish.
TEST_F(XvfbEmbeddedUi, MainSaysWhatAWaylandSessionLacksAndDisablesItsControls) {
  Options o;
  o.page_server = context::embedded_pages();
  o.commands = [](const Call& call, Reply& reply) {
    if (call.name == "permissions_status") {
      reply.resolve(R"({"screenRecording":true,"accessibility":true,"systemAudio":true,"platform":)"
                    R"({"session":"wayland","supported":true,)"
                    R"("missing":["text","clipboard","arrange_chord","pointer","fullscreen"]}})");
      return true;
    }
    if (call.name == "glasses_state") {
      reply.resolve(R"({"connected":true,"model":"G1","screen":false})");
      return true;
    }
    return false;
  };
  Shell shell(std::move(o), AppConfig{});
  ASSERT_TRUE(shell.create_window(main_spec("index.html?lang=es")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  EXPECT_EQ(run_js(shell, "main", R"(
    for (const end = Date.now() + 25000; Date.now() < end && !document.querySelector('[data-banner=platform]');)
      await new Promise((r) => setTimeout(r, 25));
    const open = document.querySelector('[data-action=open-space]');
    const why = document.querySelector('[data-why=fullscreen]');
    return [document.querySelector('[data-banner=platform]') !== null, open !== null && open.disabled,
            why !== null && why.innerText.includes('sesión X11')];)"),
            "[true,true,true]");
  EXPECT_TRUE(snapshot_png(shell, "main", shots_dir() + "/webkit-main-wayland.png"));
  EXPECT_EQ(run_js(shell, "main", R"(
    document.querySelector('[data-action=platform-details]').click();
    for (const end = Date.now() + 25000; Date.now() < end && !document.querySelector('[data-missing]');)
      await new Promise((r) => setTimeout(r, 25));
    const lines = [...document.querySelectorAll('[data-missing]')];
    return [lines.map((e) => e.dataset.missing).join(),
            document.querySelector('[data-platform]').innerText.includes('Sesión del escritorio: GNOME (Wayland)'),
            lines[1].innerText.startsWith('Copiar y pegar'), lines[2].innerText.includes('Ctrl+Alt+R')];)"),
            R"(["text,clipboard,arrange_chord,pointer,fullscreen",true,true,true])");
  EXPECT_TRUE(snapshot_png(shell, "main", shots_dir() + "/webkit-main-wayland-settings.png"));
}

// The window "main" as configured: its title set though not drawn, the page under a transparent header bar that
// holds only the window buttons, and, on a screen that does not composite (the test Xvfb), an opaque #0A0A0F behind
// the page.
TEST_F(XvfbEmbeddedUi, MainWindowAsConfigured) {
  Options o;
  o.page_server = context::embedded_pages();
  Shell shell(std::move(o), AppConfig{});
  const AppConfig config;
  ASSERT_TRUE(shell.create_window(window_spec(*config.window("main"))));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  auto* window = GTK_WINDOW(shell.gtk_window("main"));
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Quonix");
  // Client-side decorations without a title bar of their own.
  GtkWidget* titlebar = gtk_window_get_titlebar(window);
  ASSERT_NE(titlebar, nullptr);
  EXPECT_FALSE(GTK_IS_HEADER_BAR(titlebar));
  // The page fills the window; the header bar floats over it with the window buttons at its left.
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(overlay)), GTK_WIDGET(shell.web_view("main")));
  GtkWidget* bar = nullptr;
  {
    const base::Unique<GList, g_list_free> children{gtk_container_get_children(GTK_CONTAINER(overlay))};
    for (GList* c = children.get(); c != nullptr; c = c->next)
      if (GTK_IS_HEADER_BAR(c->data)) bar = GTK_WIDGET(c->data);
  }
  ASSERT_NE(bar, nullptr);
  EXPECT_STREQ(gtk_header_bar_get_decoration_layout(GTK_HEADER_BAR(bar)), "close,minimize,maximize:");
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)));
  // The default icon, drawn by our code, is every window's icon.
  const auto built = context::inner();
  ASSERT_TRUE(built.icon);
  Shell::set_default_icon(built.icon->rgba, 32, 32);
  const base::Unique<GList, g_list_free> icon_list{gtk_window_get_default_icon_list()};
  GList* icons = icon_list.get();
  ASSERT_NE(icons, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(GDK_PIXBUF(icons->data)));
  // Xvfb has no compositor: the page's background colour stands behind it.
  ASSERT_FALSE(gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window))));
  GdkRGBA bg{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(shell.web_view("main")), &bg);
  EXPECT_NEAR(bg.red * 255, 10, 0.5);
  EXPECT_NEAR(bg.green * 255, 10, 0.5);
  EXPECT_NEAR(bg.blue * 255, 15, 0.5);
  EXPECT_EQ(bg.alpha, 1.0);
}

}  // namespace
}  // namespace quon_app_lib::shell
