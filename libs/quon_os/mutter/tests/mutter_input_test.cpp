// Input on the GNOME session of the "mutter" fixture through the platform object's sink: pointer, buttons,
// wheel and keys reach a GTK window full screen on one of our virtual monitors, and a killed holder of a virtual
// monitor leaves none behind. And on a bus of the test's own where Mutter is played: the remote-desktop session's
// id read as the string it must be.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "base/unique.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/mutter/input.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/vdisplay.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;

class MutterInput : public quon_os::testing::MutterTest {};

// The "motion X Y" lines of the window, last first.
std::pair<int, int> place_of(const std::string& line) {
  std::istringstream in(line.substr(line.find(' ') + 1));
  int x = -1, y = -1;
  in >> x >> y;
  return {x, y};
}

TEST_F(MutterInput, PointerButtonsWheelAndKeysReachAWindowOnOurMonitor) {
  const auto id = quon_os::vdisplay::create(1280, 720, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  const auto window = window_on(*id, 0x404040);
  ASSERT_TRUE(window);

  auto in = quon_os::platform(base::system_clock())->input();
  // x0 + (w - 1) * x: (1279 * 0.25, 719 * 0.5) = (320, 360), rounded.
  in->mouse_move(*id, 0.25f, 0.5f);
  std::optional<std::string> moved;
  ASSERT_TRUE(until([&] {
    auto line = window->wait_line("motion ", 100ms);
    if (line) moved = line;
    return moved && place_of(*moved) == std::pair{320, 360};
  })) << (moved ? *moved : "no motion");

  in->button(*id, 0, true, 0.5f, 0.5f);
  in->button(*id, 0, false, 0.5f, 0.5f);
  EXPECT_EQ(window->wait_line("press "), "press 1 640 360");
  EXPECT_EQ(window->wait_line("release "), "release 1 640 360");
  in->button(*id, 1, true, 0.5f, 0.5f);
  EXPECT_EQ(window->wait_line("press "), "press 3 640 360");
  in->release_all();  // the right button held above
  EXPECT_EQ(window->wait_line("release "), "release 3 640 360");

  in->scroll(*id, false, 0.5f, 0.5f, 0, 1);  // one line up, as a wheel's button 4
  EXPECT_EQ(window->wait_line("scroll "), "scroll up");
  in->key(0x04, true);  // HID "a"
  in->key(0x04, false);
  EXPECT_EQ(window->wait_line("key "), "key a");
  in->text("Z");
  EXPECT_EQ(window->wait_line("key Z"), "key Z");

  // A display that is not there takes nothing.
  in->button(0x7FFF0000, 0, true, 0.5f, 0.5f);
  EXPECT_FALSE(window->wait_line("press ", 300ms));
}

TEST(MutterInputButtons, EvdevCodesOfTheFiveButtons) {
  const uint32_t want[] = {0x110, 0x111, 0x112, 0x113, 0x114, 0, 0};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(quon_os::mutter::input::evdev_button(i), want[i]) << int(i);
}

class MutterSession : public quon_os::testing::MutterTest {};

TEST_F(MutterSession, AKilledHolderLeavesNoVirtualMonitor) {
  quon_os::testing::Child holder({quon_os::testing::mutter_holder()});
  ASSERT_TRUE(holder.running());
  const auto ready = holder.wait_line("ready ");
  ASSERT_TRUE(ready) << "the holder made no monitor";
  const std::string connector = ready->substr(ready->rfind(' ') + 1);
  auto listed_connector = [&] {
    auto s = quon_os::mutter::displays::current();
    if (!s) return false;
    for (const auto& m : s->monitors)
      if (m.connector == connector) return true;
    return false;
  };
  // Seen from this process's own connection: the holder's monitor, then none once the holder is killed.
  ASSERT_TRUE(listed_connector()) << connector;
  holder.kill_and_wait(SIGKILL);
  EXPECT_TRUE(until([&] { return !listed_connector(); }, 10s)) << connector << " is still there";
  EXPECT_TRUE(until([&] { return monitors() == 1; }, 10s));
}

// Mutter's names played on a session bus of the test's own (a dbus-daemon it starts): DisplayConfig with one
// monitor Meta-0, RemoteDesktop handing out one session per case in order, whose SessionId has that case's type
// and value, and a ScreenCast that notes the remote-desktop session each new session is to join and refuses it.
class FakeMutterBus {
 public:
  struct Id {
    const char* type;   // the property's D-Bus type
    const char* value;  // in GVariant text
  };

  explicit FakeMutterBus(std::vector<Id> ids) : ids_(std::move(ids)) {
    daemon_ = std::make_unique<quon_os::testing::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + (dir_.path / "bus").string(), "--print-address"});
    if (auto line = daemon_->wait_line("unix:", 10s)) address_ = *line;
    if (address_.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return state_ != State::Starting; });
  }
  ~FakeMutterBus() {
    if (thread_.joinable()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return state_ != State::Starting; });
        if (loop_ != nullptr) g_main_loop_quit(loop_);
      }
      thread_.join();
    }
    if (daemon_) daemon_->kill_and_wait(SIGTERM);
  }
  FakeMutterBus(const FakeMutterBus&) = delete;
  FakeMutterBus& operator=(const FakeMutterBus&) = delete;

  bool ready() {
    std::lock_guard lock(mu_);
    return state_ == State::Serving;
  }
  size_t sessions_made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  // The remote-desktop session ids screen casts were asked to join ("" for none), in order.
  std::vector<std::string> joined() {
    std::lock_guard lock(mu_);
    return joined_;
  }

 private:
  enum class State : uint8_t { Starting, Serving, Failed };

  static constexpr const char* kSessions = "/org/gnome/Mutter/RemoteDesktop/Session/";
  static constexpr const char* kServices = R"(<node>
  <interface name='org.gnome.Mutter.DisplayConfig'>
    <method name='GetCurrentState'>
      <arg type='u' direction='out'/><arg type='a((ssss)a(siiddada{sv})a{sv})' direction='out'/>
      <arg type='a(iiduba(ssss)a{sv})' direction='out'/><arg type='a{sv}' direction='out'/>
    </method>
  </interface>
  <interface name='org.gnome.Mutter.RemoteDesktop'>
    <method name='CreateSession'><arg type='o' direction='out'/></method>
  </interface>
  <interface name='org.gnome.Mutter.ScreenCast'>
    <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  </interface>
</node>)";
  static constexpr const char* kState =
      "(uint32 1, [(('Meta-0', 'MetaVendor', 'MetaProduct', '0x01'), [('1920x1080@60', 1920, 1080, 60.0, 1.0, "
      "[1.0], {'is-current': <true>})], @a{sv} {})], [(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', "
      "'MetaProduct', '0x01')], @a{sv} {})], @a{sv} {})";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* fake = static_cast<FakeMutterBus*>(self);
    const std::string_view in(iface), m(method);
    if (m == "GetCurrentState") {
      g_dbus_method_invocation_return_value(call, g_variant_new_parsed(kState));
    } else if (in == "org.gnome.Mutter.RemoteDesktop" && m == "CreateSession") {
      std::lock_guard lock(fake->mu_);
      const std::string path = kSessions + std::to_string(fake->made_++);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
    } else if (in == "org.gnome.Mutter.ScreenCast" && m == "CreateSession") {
      quon_os::mutter::bus::Variant props{g_variant_get_child_value(params, 0)};
      const char* id = nullptr;
      g_variant_lookup(props.get(), "remote-desktop-session-id", "&s", &id);
      {
        std::lock_guard lock(fake->mu_);
        fake->joined_.push_back(id != nullptr ? id : "");
      }
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied", "no");
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GError**,
                          gpointer self) {
    auto* fake = static_cast<FakeMutterBus*>(self);
    const size_t i = std::stoul(std::string(path).substr(std::string_view(kSessions).size()));
    return g_variant_new_parsed(fake->ids_.at(i).value);
  }

  void serve() {
    using Node = base::Unique<GDBusNodeInfo, g_dbus_node_info_unref>;
    base::Unique<GMainContext, g_main_context_unref> ctx{g_main_context_new()};
    g_main_context_push_thread_default(ctx.get());
    quon_os::mutter::bus::Connection conn{g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr)};
    std::vector<Node> nodes;
    bool ok = conn != nullptr;
    auto add = [&](const std::string& xml, const std::string& path, const char* iface) {
      nodes.emplace_back(g_dbus_node_info_new_for_xml(xml.c_str(), nullptr));
      static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
      ok = ok && nodes.back() &&
           g_dbus_connection_register_object(conn.get(), path.c_str(),
                                             g_dbus_node_info_lookup_interface(nodes.back().get(), iface), &vtable,
                                             this, nullptr, nullptr) > 0;
    };
    add(kServices, "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig");
    add(kServices, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop");
    add(kServices, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast");
    for (size_t i = 0; i < ids_.size(); ++i)
      add(fmt::format("<node><interface name='org.gnome.Mutter.RemoteDesktop.Session'><property name='SessionId' "
                      "type='{}' access='read'/><method name='Start'/><method name='Stop'/></interface></node>",
                      ids_[i].type),
          kSessions + std::to_string(i), "org.gnome.Mutter.RemoteDesktop.Session");
    for (const char* name :
         {"org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"}) {
      quon_os::mutter::bus::Variant r{
          ok ? g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
             : nullptr};
      ok = ok && r;
    }
    base::Unique<GMainLoop, g_main_loop_unref> loop{g_main_loop_new(ctx.get(), FALSE)};
    {
      std::lock_guard lock(mu_);
      state_ = ok ? State::Serving : State::Failed;
      loop_ = ok ? loop.get() : nullptr;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop.get());
    conn.reset();
    while (g_main_context_iteration(ctx.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(ctx.get());
  }

  std::vector<Id> ids_;
  base::testing::TempDir dir_;
  std::unique_ptr<quon_os::testing::Child> daemon_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  GMainLoop* loop_ = nullptr;
  size_t made_ = 0;
  std::vector<std::string> joined_;
};

// The remote-desktop session's SessionId is joined by the screen cast only when it is a string; any other type is
// an error of that session (the pointer is not placed), and the next session is asked for as before.
TEST(PlacePointer, JoinsTheRemoteDesktopSessionByItsIdOnlyWhenTheIdIsAString) {
  FakeMutterBus fake({{"s", "'rd-7'"}, {"u", "uint32 7"}, {"o", "objectpath '/rd/7'"}, {"s", "'rd-8'"}});
  ASSERT_TRUE(fake.ready()) << "no private bus: the packages dbus-daemon and dbus-bin are needed";
  const uint32_t meta0 = quon_os::mutter::displays::main_id();
  ASSERT_NE(meta0, 0u) << "the process's bus is not the test's own";
  for (size_t i = 0; i < 4; ++i)
    EXPECT_FALSE(quon_os::mutter::input::place_pointer(meta0, 0.5, 0.5, base::system_clock())) << i;
  EXPECT_EQ(fake.sessions_made(), 4u);
  EXPECT_EQ(fake.joined(), (std::vector<std::string>{"rd-7", "rd-8"}));
}

}  // namespace
