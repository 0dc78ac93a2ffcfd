// The web-view shell on the test Xvfb: the page bridge, the access list, events, the navigation rule, the run
// loop's exit requests and windows whose web content process is killed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/until.hpp"
#include "base/unique.hpp"
#include "quon_os/main_queue.hpp"
#include "shell/shell.hpp"
#include "testing/http_server.hpp"
#include "testing/page.hpp"

namespace quon_app_lib::shell {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::wait_loaded;

// The body is the bare word "page", which lets the reload test recognise a fresh document by its
// text content.
constexpr const char* kPage = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

// Kills (SIGKILL) the web content processes this program started; answers how many.
int kill_web_processes() {
  int killed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // The process directories in /proc are those with purely numeric names; the other entries are
    // passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // The line reads like "4242 (WebKitWebProces) S 4200". A process name may itself hold spaces
    // or brackets, so it is bounded by the first opening and the last closing one. Here they are
    // at 5 and 21, and the state starts at 23.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // A process can end between the listing and the read, which leaves the line empty; it is then
    // skipped. The length test keeps substr from throwing on a line cut short after the bracket.
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel keeps 15 characters of a process name, so the last letter of "WebKitWebProcess"
    // is missing here. The parent test spares the web processes of other programs on the machine.
    if (parent != ::getpid() || !stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
    if (::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  return killed;
}

// The options for most tests here. The command handler keeps the pointer to the record, so the
// vector has to outlive the shell; the tests declare it first. Null means that nothing is
// recorded.
Options test_options(std::vector<Call>* calls = nullptr) {
  Options o;
  // Every address gets the same document, so tests tell pages apart by location.href and not by
  // their content.
  o.page_server = [](std::string_view) -> base::Result<Response> {
    Response r;
    r.body = kPage;
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOrigin));
    return r;
  };
  // Returning true means that the command was taken, even if its reply comes later or not at all.
  // False makes the shell reject the call with "Command ... not found".
  o.commands = [calls](const Call& call, Reply& reply) {
    if (calls != nullptr) calls->push_back(call);
    if (call.name == "echo") {
      reply.resolve(call.args);
      return true;
    }
    if (call.name == "later") {
      // Answered twice from another thread: the first answer counts.
      std::thread([r = std::move(reply)]() mutable {
        r.resolve("\"first\"");
        r.resolve("\"second\"");
      }).detach();
      return true;
    }
    if (call.name == "fails") {
      reply.reject("sin suerte");
      return true;
    }
    if (call.name == "dropped") return true;  // the reply goes unanswered
    return false;
  };
  return o;
}

// The label matters beyond naming: the access list admits "main" and "popover", so a window called
// "other" serves as the one without rights.
WindowSpec spec(const std::string& label, const std::string& page = "index.html") {
  WindowSpec s;
  s.label = label;
  s.page = page;
  s.title = "Quonix";
  s.width = 440;
  s.height = 600;
  return s;
}

class XvfbShell : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no shell is created without a
  // usable display.
  void SetUp() override { ASSERT_TRUE(quon_app_lib::testing::gui_environment()); }
};

TEST_F(XvfbShell, CommandsAnswerOnceAndPluginCommandsFollowTheAccessList) {
  std::vector<Call> calls;
  Shell shell(test_options(&calls), AppConfig{});
  ASSERT_TRUE(shell.create_window(spec("main")));
  ASSERT_TRUE(shell.create_window(spec("other")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  ASSERT_TRUE(wait_loaded(shell, "other"));

  // Turns either outcome into a value: a resolved call comes back as {"ok":...} and a rejected one
  // as {"err":...}, so one table can hold both.
  auto call = [&](const std::string& label, const std::string& expr) {
    return run_js(shell, label, "try { return {ok: await " + expr + "}; } catch (e) { return {err: e}; }");
  };
  struct Case {
    const char* label;
    const char* expr;
    const char* answer;
  };
  // The order matters for the checks on the recorded calls: "nope" is the first to reach the
  // application and the "echo" from "main" the second. Plugin commands and refused calls do not
  // reach it, so the "echo" from "other" leaves no record. The last row passes the access list as
  // a command and is then refused for its address.
  const Case cases[] = {
      {"main", "__QUON__.invoke('nope')", R"({"err":"Command nope not found"})"},
      {"main", "__QUON__.invoke('plugin:window|set_size', {width: 1})",
       R"({"err":"Command plugin:window|set_size not allowed by ACL"})"},
      {"main", "__QUON__.invoke('plugin:updater|check')",
       R"({"err":"Command plugin:updater|check not allowed by ACL"})"},
      {"main", "__QUON__.invoke('plugin:Window|show')", R"({"err":"Command plugin:Window|show not allowed by ACL"})"},
      // A window outside the capability may call neither the shell's own commands nor the application's.
      {"other", "__QUON__.invoke('plugin:window|get_all_windows')",
       R"({"err":"Command plugin:window|get_all_windows not allowed by ACL"})"},
      {"other", "__QUON__.invoke('echo', {a: [1, 'x']})", R"({"err":"Command echo not allowed by ACL"})"},
      {"main", "__QUON__.invoke('echo', {a: [1, 'x']})", R"({"ok":{"a":[1,"x"]}})"},
      {"main", "__QUON__.invoke('plugin:window|get_all_windows')", R"({"ok":["main","other"]})"},
      {"main", "__QUON__.invoke('echo')", R"({"ok":{}})"},
      {"main", "__QUON__.invoke('later')", R"({"ok":"first"})"},
      {"main", "__QUON__.invoke('fails')", R"({"err":"sin suerte"})"},
      {"main", "__QUON__.invoke('dropped')", R"({"err":"no answer"})"},
      {"main", "__QUON__.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})",
       R"({"err":"Not allowed to open url file:///etc/passwd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.label, c.expr), c.answer) << c.expr;
  }
  // Each call carried its window's label and its page's origin.
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    EXPECT_EQ(c.origin, "quon://localhost") << c.name;
    EXPECT_EQ(c.label, "main") << c.name;  // the application never hears "other"
  }
  EXPECT_EQ(calls[0].name, "nope");  // unknown to the application, which said so
  EXPECT_EQ(calls[1].name, "echo");
}

TEST_F(XvfbShell, EventsReachPagesAndNativeListeners) {
  Shell shell(test_options(), AppConfig{});
  ASSERT_TRUE(shell.create_window(spec("main")));
  ASSERT_TRUE(shell.create_window(spec("popover", "index.html?view=popover")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  ASSERT_TRUE(wait_loaded(shell, "popover"));
  // Each listen is awaited, so by the time the script returns all three handlers are registered
  // and no later emit can slip past them. The function that listen returns for the text event is
  // kept to unsubscribe with.
  const std::string subscribe = R"(
    window.got = [];
    await __QUON__.listen('quon://tracking', (e) => got.push([e.event, e.payload]));
    await __QUON__.listen('quon://pose', (e) => got.push([e.event, e.payload]));
    window.stopText = await __QUON__.listen('quon://text', (e) => got.push([e.event, e.payload]));
    return true;)";
  ASSERT_EQ(run_js(shell, "main", subscribe), "true");
  ASSERT_EQ(run_js(shell, "popover", subscribe), "true");

  std::vector<std::string> native;
  std::vector<std::string> native_main;
  shell.listen("quon://pose", "", [&](std::string_view n, std::string_view p) {
    native.push_back(std::string(n) + " " + std::string(p));
  });
  shell.listen("quon://pose", "main", [&](std::string_view n, std::string_view p) {
    native_main.push_back(std::string(n) + " " + std::string(p));
  });

  // This is JSON text, so its quotes and newline are escaped twice in the source. U+2028 ended a
  // line inside string literals in older JavaScript, so a payload pasted into script source could
  // break there.
  const std::string tricky = "\"a \\\"q\\\"\\nline\xE2\x80\xA8sep\"";  // quotes, a newline and U+2028
  ASSERT_TRUE(shell.emit("quon://tracking", "true"));
  ASSERT_TRUE(shell.emit_to("main", "quon://pose", "[1.5,-2,0]"));
  // From another thread: posted to the main thread.
  std::thread([&] { ASSERT_TRUE(shell.emit("quon://text", tricky)); }).join();
  // Bad names fail and deliver nothing.
  for (const std::string& bad :
       std::vector<std::string>{"", "quon://a b", "quon://a.b", "x\x01", std::string("a\0b", 3), "\xFF"}) {
    // The list covers an empty name, a space, a dot, a control character, an embedded zero byte
    // and a byte that is not valid UTF-8. The one with the zero is built with an explicit length,
    // or it would shrink to "a".
    auto r = shell.emit(bad, "1");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("illegal event name"));
  }
  EXPECT_TRUE(shell.emit("quon://ñandú_1-2", "1"));  // letters of any script

  auto got = [&](const std::string& label) {
    std::string text;
    // The text event is the last one sent that the pages listen to, so once it shows up the
    // earlier ones can be compared too. Between looks the main loop runs for 20 ms with a
    // condition that never holds; without it the posted emit would not be delivered.
    base::testing::until([&] {
      text = run_js(shell, label, "return got;");
      if (text.find("quon://text") != std::string::npos) return true;
      shell.pump_until([] { return false; }, 20);
      return false;
    });
    return text;
  };
  EXPECT_EQ(got("main"),
            "[[\"quon://tracking\",true],[\"quon://pose\",[1.5,-2,0]],[\"quon://text\",\"a "
            "\\\"q\\\"\\nline\xE2\x80\xA8sep\"]]");
  // The pose went to "main" alone, so the popover sees two events where "main" sees three.
  EXPECT_EQ(got("popover"), "[[\"quon://tracking\",true],[\"quon://text\",\"a \\\"q\\\"\\nline\xE2\x80\xA8sep\"]]");
  // Compares inside the page, which shows that the payload arrived as the real string and was
  // decoded exactly once.
  EXPECT_EQ(run_js(shell, "main", "return got[2][1] === 'a \"q\"\\nline\\u2028sep';"), "true");
  EXPECT_EQ(native, (std::vector<std::string>{}));  // listeners under no label hear only untargeted emits
  EXPECT_EQ(native_main, (std::vector<std::string>{"quon://pose [1.5,-2,0]"}));

  // Unlistening stops the page's handler.
  ASSERT_EQ(run_js(shell, "main", "await stopText(); got.length = 0; return true;"), "true");
  // The text is sent before the tracking event on purpose: when the second has arrived, the first
  // has had its chance, and its absence shows that unlistening worked.
  ASSERT_TRUE(shell.emit("quon://text", "1"));
  ASSERT_TRUE(shell.emit("quon://tracking", "false"));
  base::testing::until([&] {
    if (run_js(shell, "main", "return got.length;") != "0") return true;
    shell.pump_until([] { return false; }, 20);
    return false;
  });
  EXPECT_EQ(run_js(shell, "main", "return got;"), R"([["quon://tracking",false]])");
}

TEST_F(XvfbShell, NavigationStaysOnOurScheme) {
  Shell shell(test_options(), AppConfig{});
  ASSERT_TRUE(shell.create_window(spec("main")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  run_js(shell, "main", "location.href = 'http://127.0.0.1:9/elsewhere'; return 1;");
  run_js(shell, "main", "window.open('https://127.0.0.1:9/'); return 1;");
  // A refused navigation gives no signal to wait for, so the loop runs for 300 ms to let a wrongly
  // admitted one show itself before the address is checked.
  shell.pump_until([] { return false; }, 300);
  auto* view = shell.web_view("main");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(run_js(shell, "main", "return location.href;"), "\"quon://localhost/index.html\"");
  EXPECT_EQ(shell.labels(), (std::vector<std::string>{"main"}));
  // Our own pages may navigate among themselves; the bridge comes back on the new page.
  run_js(shell, "main", "location.href = 'quon://localhost/other.html'; return 1;");
  // The count includes the window's first load, so 2 waits for the new page and cannot be
  // satisfied by the old one.
  ASSERT_TRUE(wait_loaded(shell, "main", 2));
  EXPECT_EQ(run_js(shell, "main", "return location.href;"), "\"quon://localhost/other.html\"");
  // Pages of our custom scheme must count as a secure context, since browsers withhold some
  // interfaces from others.
  EXPECT_EQ(run_js(shell, "main", "return window.isSecureContext;"), "true");
}

// A development build loads its pages from the dev server, whose origin then stands for our scheme's: its pages
// get the bridge and pass the access list, our scheme is another origin, and the web views have developer tools.
TEST_F(XvfbShell, DevServerOriginStandsForOurScheme) {
  quon_app_lib::testing::HttpServer dev;
  for (const char* path : {"/index.html", "/other.html"}) dev.set(path, {.body = kPage, .content_type = "text/html"});
  // An empty path gives the bare origin without a trailing slash; the addresses below are made by
  // appending "/index.html" and "/other.html" to it.
  const std::string origin = dev.url("");
  std::vector<Call> calls;
  Options o = test_options(&calls);
  o.page_origin = origin;
  o.developer_extras = true;
  Shell shell(std::move(o), AppConfig{});
  ASSERT_TRUE(shell.create_window(spec("main")));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  EXPECT_EQ(run_js(shell, "main", "return location.href;"), "\"" + origin + "/index.html\"");

  auto call = [&](const std::string& expr) {
    return run_js(shell, "main", "try { return {ok: await " + expr + "}; } catch (e) { return {err: e}; }");
  };
  EXPECT_EQ(call("__QUON__.invoke('echo', {a: 1})"), R"({"ok":{"a":1}})");
  EXPECT_EQ(call("__QUON__.invoke('plugin:window|get_all_windows')"), R"({"ok":["main"]})");
  EXPECT_EQ(call("__QUON__.invoke('plugin:window|set_size', {width: 1})"),
            R"({"err":"Command plugin:window|set_size not allowed by ACL"})");
  // Three calls were made but one is recorded: get_all_windows was answered by the shell itself
  // and set_size was refused before the application could see it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].origin, origin);
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(shell.web_view("main")))));

  // Our scheme is not this build's origin: the page may not go there, but it may go to the dev server's pages.
  run_js(shell, "main", "location.href = 'quon://localhost/index.html'; return 1;");
  // Both navigations are requested before waiting. The refused one adds no finished load, so the
  // second load is the dev server's other page, as the address then confirms.
  run_js(shell, "main", "location.href = '" + origin + "/other.html'; return 1;");
  ASSERT_TRUE(wait_loaded(shell, "main", 2));
  EXPECT_EQ(run_js(shell, "main", "return location.href;"), "\"" + origin + "/other.html\"");
}

// A window whose web content process dies gets its page back, as at its first load, "main" and "popover" alike; lost
// again and again in a row, it shows our error page instead of reloading for ever.
TEST_F(XvfbShell, KilledWebContentIsLoadedAgainUpToALimit) {
  Shell shell(test_options(), AppConfig{});
  ASSERT_TRUE(shell.create_window(spec("main")));
  ASSERT_TRUE(shell.create_window(spec("popover", "index.html?view=popover")));
  const std::string labels[] = {"main", "popover"};
  for (const auto& label : labels) {
    ASSERT_TRUE(wait_loaded(shell, label));
    // Leaves two traces, a script global and a changed body. Both live in the web content process,
    // so a page that still shows either was not loaded afresh.
    ASSERT_EQ(run_js(shell, label, "window.mark = 1; document.body.textContent = 'changed'; return 1;"), "1");
  }
  // How many processes serve the two windows is up to WebKit, so the test asks for at least one
  // kill and not for two.
  ASSERT_GT(kill_web_processes(), 0);
  for (const auto& label : labels) {
    ASSERT_TRUE(wait_loaded(shell, label, 2)) << label;
    gtk_widget_queue_draw(static_cast<GtkWidget*>(shell.web_view(label)));
    shell.pump_until([] { return false; }, 100);
    // The global is gone and the body is back to "page", while the popover still has its query:
    // the reload uses the window's own page address.
    EXPECT_EQ(run_js(shell, label, "return [typeof window.mark, document.body.textContent, location.search];"),
              label == "main" ? R"(["undefined","page",""])" : R"(["undefined","page","?view=popover"])")
        << label;
  }

  // Two more losses in a row are still reloaded; the next one is not.
  for (int loads = 3; loads <= 4; ++loads) {
    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(wait_loaded(shell, "main", loads));
  }
  ASSERT_GT(kill_web_processes(), 0);
  // The error page counts as a finished load as well, so the fourth kill ends in load 5, with our
  // message in place of the page.
  ASSERT_TRUE(shell.pump_until([&] { return shell.loads_finished("main") >= 5; }, 30'000));
  EXPECT_EQ(run_js(shell, "main", "return document.title + ': ' + document.querySelector('h1').textContent;"),
            R"("Quonix: Quonix cannot show this window")");
}

TEST_F(XvfbShell, CloseRequestsAndExitRequests) {
  std::vector<std::string> events;
  Options o = test_options();
  Shell* self = nullptr;
  o.run_events = [&](RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::Ready:
        events.push_back("ready");
        break;
      case RunEventKind::CloseRequested:
        events.push_back("close " + e.label);
        // Keeps "main" open and lets "popover" go, so one run shows both outcomes of a close
        // request.
        e.prevent_close = e.label == "main";
        break;
      case RunEventKind::ExitRequested:
        events.push_back("exit-requested " + std::to_string(e.code));
        break;
      case RunEventKind::Exit:
        events.push_back("exit " + std::to_string(e.code));
        break;
    }
  };
  Shell shell(std::move(o), AppConfig{});
  self = &shell;
  // The setup runs before the Ready event, as the expected list shows. A window that cannot be
  // created ends it early with that error.
  int code = shell.run([&]() -> base::Result<void> {
    auto r = self->create_window(spec("main"));
    if (!r) return r;
    r = self->create_window(spec("popover"));
    if (!r) return r;
    events.push_back("setup");
    // A close request through the window manager's path: GTK's delete event.
    quon_os::main_queue::post([&] {
      for (const char* label : {"main", "popover"}) {
        auto* view = static_cast<GtkWidget*>(self->web_view(label));
        const base::Unique<GdkEvent, gdk_event_free> event{gdk_event_new(GDK_DELETE)};
        auto* window = gtk_widget_get_toplevel(view);
        // gdk_event_free drops a reference on the event's window, so the event must be given one
        // of its own; otherwise the window would lose a reference that belongs to its widget.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        gtk_main_do_event(event.get());
      }
      // The popover is already gone when its event has been handled, so one label is left without
      // another turn of the loop.
      events.push_back(std::string("labels ") + std::to_string(self->labels().size()));
      ::kill(::getpid(), SIGTERM);
    });
    return {};
  });
  // SIGTERM does not kill the program here: the shell turns it into an exit request with code 0,
  // which then becomes the result of run().
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready", "close main", "close popover", "labels 1",
                                              "exit-requested 0", "exit 0"}));
  // Leaving the loop does not close the remaining window, and no further close event is reported
  // for it.
  EXPECT_TRUE(shell.has_window("main"));
}

}  // namespace
}  // namespace quon_app_lib::shell
