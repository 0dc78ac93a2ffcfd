// The UI command table through FakeApp: dispatch by exact name, who may call, argument decoding, and the
// handlers over shared states the tests fill.
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "base/testing/fake_clock.hpp"
#include "commands/launch_at_login.hpp"
#include "commands/window.hpp"
#include "glasses/link.hpp"
#include "phone/mocap.hpp"
#include "phone/pcvr.hpp"
#include "phone/remote.hpp"
#include "process/run.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/trust.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "space/glasses_ports.hpp"
#include "space/space.hpp"
#include "store/files.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "updater/updater.hpp"

namespace quon_app_lib {
namespace {

namespace fs = std::filesystem;
namespace dc = vorta::display_controls;
using base::Json;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::FakeWindow;
using quon_app_lib::testing::Request;

// The origin our own pages call from, and the default for the helpers below. Tests pass another
// one only to be refused.
constexpr std::string_view kOrigin = "quon://localhost";

// Every answer a call got, kept for the test; answers may come from another thread.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> got;

  // The responder keeps a pointer to this object, so Answers must outlive the call, including one
  // that is answered from a worker thread.
  Responder responder() {
    return Responder([this](Answer a) {
      std::lock_guard lock(mu);
      got.push_back(std::move(a));
      cv.notify_all();
    });
  }
  // Waits (generously) for the first answer; the count is checked by the caller.
  bool wait() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so an answer that came before wait() is not
    // missed. Returns false if none arrives in time.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); });
  }
};

// Runs commands against a fake application whose machine creates no displays and whose permission
// checks only write down what was asked. Tests reach a command through call() when they expect one
// answer, through send() when the name or caller may be refused, and through make() when the
// answer may come later.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, because setenv below may invalidate the pointer
    // getenv returned.
    const char* old = std::getenv("QUON_HOST_DIR");
    saved_host_dir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("QUON_HOST_DIR", host_dir().c_str(), 1);
    // Registers the shared states first; the store, the machine and the permissions are then
    // supplied by the fixture with values of its own.
    manage_states(app);
    app.manage_new<settings::Store>(settings::Settings{});
    app.manage<space::Machine>(std::make_shared<space::Machine>(machine()));
    // Each hook notes whether it was a silent check or a prompt, so a test can show that reading
    // the status bothers nobody. The fixed results, true for the screen and audio and false for
    // accessibility, make the answers predictable.
    auto p = std::make_shared<commands::Permissions>();
    p->screen_capture = [this](bool ask) {
      asked.push_back(ask ? "screen ask" : "screen");
      return true;
    };
    p->accessibility = [this](bool prompt) {
      asked.push_back(prompt ? "accessibility prompt" : "accessibility");
      return false;
    };
    p->audio_ready = [this] {
      asked.push_back("audio ready");
      return true;
    };
    p->audio_ask = [this] { asked.push_back("audio ask"); };
    app.manage<commands::Permissions>(p);
    fake.add_window("main", FakeWindow{.visible = true});
    fake.add_window("popover");
    // A probe would reach for glasses on the network: one "runs" already, so refreshing starts none.
    app.state<link::GlassesLink>().probing->store(true);
  }
  void TearDown() override {
    fake.pump();  // posted jobs hold the application handle
    // An unset variable and an empty one are different, so a variable that did not exist before is
    // removed instead of being set to nothing.
    if (saved_host_dir_) {
      ::setenv("QUON_HOST_DIR", saved_host_dir_->c_str(), 1);
    } else {
      ::unsetenv("QUON_HOST_DIR");
    }
  }

  // A machine that touches no real display: creating gives no id, and enabling or changing a mode
  // reports failure.
  space::Machine machine() {
    space::Machine m;
    m.primitives.create = [](uint32_t, uint32_t, bool, uint32_t, std::string_view) {
      return std::optional<uint32_t>();
    };
    m.primitives.enable = [](uint32_t, bool) { return false; };
    m.primitives.set_mode = [](uint32_t, uint32_t, uint32_t, bool, uint32_t) { return false; };
    m.primitives.destroy = [](uint32_t) {};
    m.displays = displays.port();
    m.ensure_mode = [](uint32_t, uint32_t, uint32_t, bool) { return 1; };
    m.install_reconfigure = [](std::function<void()>) { return true; };
    // Drops the job instead of running it, so no background work outlives a test.
    m.spawn = [](std::function<void()>) {};
    // Shares the fixture's clock, so time moves for the machine only when a test advances it.
    m.clock = clock;
    return m;
  }

  // Lies under the fake application's root, and SetUp points QUON_HOST_DIR here, so paired phones
  // are read and written away from the user's own files.
  fs::path host_dir() const { return fake.root() / "remote"; }
  fs::path app_dir() const { return fake.data_home() / "com.quonix.desktop"; }

  // Builds the call without sending it, for tests that need to keep the Answers or to measure the
  // dispatch alone.
  Call make(std::string name, Json args, Answers& answers, std::string label = "main",
            std::string origin = std::string(kOrigin)) {
    return Call{std::move(name), std::move(args), std::move(label), std::move(origin), app, answers.responder()};
  }

  struct Outcome {
    // False when the name is not in the table. A refused call is still known: it gets an error as
    // its answer.
    bool known = false;
    std::vector<Answer> answers;
  };
  Outcome send(std::string name, Json args = Json::object(), std::string label = "main",
               std::string origin = std::string(kOrigin)) {
    // Lives only as long as this function, so send() and call() suit commands that answer before
    // invoke_handler returns. For "install_update", which answers from a worker, keep an Answers
    // in the test.
    Answers answers;
    Outcome out;
    out.known = invoke_handler(make(std::move(name), std::move(args), answers, std::move(label), std::move(origin)));
    out.answers = answers.got;
    return out;
  }
  // A known command's one answer.
  Answer call(std::string name, Json args = Json::object()) {
    // The name is moved into the call below, so the failure messages need their own copy.
    const std::string shown = name;
    Outcome out = send(std::move(name), std::move(args));
    EXPECT_TRUE(out.known) << shown;
    EXPECT_EQ(out.answers.size(), 1u) << shown;
    // Keeps front() off an empty vector after the failed count above, and gives the caller an
    // error it can compare.
    if (out.answers.empty()) return std::unexpected("<no answer>");
    return out.answers.front();
  }
  // For an error answer it records a failure and returns a null Json, so nothing tries to parse
  // the error text.
  Json json_of(const Answer& a) {
    EXPECT_TRUE(a.has_value()) << a.error();
    return a ? Json::parse(*a) : Json();
  }

  FakeApp fake;
  // Initialised from fake, which must therefore stay declared above it.
  AppHandle app = fake.handle();
  quon_render::testing::FakeDisplays displays;
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();
  // What the permission hooks were asked, in order.
  std::vector<std::string> asked;

 private:
  std::optional<std::string> saved_host_dir_;
};

// An answer's value is JSON text, not a parsed value: a command with nothing to return answers
// "null", and a string comes with its quotes.
Answer ok(std::string json) { return Answer(std::move(json)); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }

// ---- dispatch ------------------------------------------------------------------------------------------------

TEST_F(Commands, EveryNameIsFoundAndAnsweredOnceWithExtraKeysIgnored) {
  // Valid arguments for the commands that require some. Names left out here must accept an empty
  // object.
  const std::map<std::string_view, Json> needs = {
      {"remove_monitor", {{"id", 1}}},
      {"set_monitor_resolution", {{"id", 1}, {"width", 1920}, {"height", 1080}}},
      {"set_display_control", {{"id", "brightness"}, {"value", 1}}},
      {"remote_forget", {{"id", "ab"}}},
      {"mocap_camera", {{"name", "cam"}}},
      {"set_compact", {{"compact", true}}},
      {"request_permission", {{"kind", "screen"}}},
      {"set_setting", {{"setting", {{"follow", true}}}}},
      {"set_launch_at_login", {{"on", false}}},
  };
  // The count is fixed on purpose: a new command has to be counted here and, if it requires
  // arguments, given an entry in needs.
  ASSERT_EQ(commands::kNames.size(), 37u);
  for (const std::string_view name : commands::kNames) {
    // A copy, so the extra key added next does not end up in the table of needs.
    Json args = needs.contains(name) ? needs.at(name) : Json::object();
    args["now"] = true;  // a key no command takes
    Answers answers;
    ASSERT_TRUE(invoke_handler(make(std::string(name), args, answers))) << name;
    ASSERT_TRUE(answers.wait()) << name;  // "install_update" answers from its worker
    // Runs what the command posted before counting the answers, so a posted job that answered a
    // second time would be caught.
    fake.pump();
    std::lock_guard lock(answers.mu);
    ASSERT_EQ(answers.got.size(), 1u) << name;
    if (name == "set_display_control" || name == "install_update") {
      EXPECT_FALSE(answers.got[0].has_value()) << name;  // nothing probed, nothing downloaded
    } else {
      EXPECT_TRUE(answers.got[0].has_value()) << name << ": " << answers.got[0].error();
    }
  }
  EXPECT_EQ(fake.exit_code(), 0);  // "quit" with {"now": true} quits
}

TEST_F(Commands, UnknownNamesAreLeftToTheCallerAndDispatchAllocatesNothing) {
  // Near misses of real names: another case, one letter more, a bare prefix, or the same length
  // with a different ending. "list_display_control_" has the 21 letters of "list_display_controls"
  // and differs only in the last.
  const std::vector<std::string> unknown = {
      "Quit",
      "QUIT",
      "quiT",
      "quit1",
      "launch1",
      "tracking1",
      std::string(20, 'a'),
      std::string(23, 'a'),
      std::string(25, 'a'),
      "monitors1",
      "",
      "qu",
      "refresh_display_controlsX",
      "list_display_control_",
  };
  for (const std::string& name : unknown) {
    const Outcome out = send(name);
    // An unknown name gets no answer at all. The caller has to reply, with the text not_found_text
    // makes.
    EXPECT_FALSE(out.known) << name;
    EXPECT_TRUE(out.answers.empty()) << name;
  }
  EXPECT_EQ(not_found_text("Quit"), "Command Quit not found");

  // The calls are built before the scope opens, because building them allocates; inside it only
  // looking up and dispatching is counted.
  std::vector<Call> calls;
  Answers answers;
  for (const std::string& name : unknown) calls.push_back(make(name, Json::object(), answers));
  // Each real name adds one and each unknown name should add nothing in either loop, so the sum
  // must be exactly the size of the table.
  size_t found = 0;
  base::testing::AllocScope scope;
  for (const std::string_view name : commands::kNames) found += commands::find(name) != nullptr;
  for (const std::string& name : unknown) found += commands::find(name) != nullptr;
  for (Call& c : calls) found += invoke_handler(std::move(c));
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(found, 37u);
}

TEST_F(Commands, OnlyOurPagesInMainAndPopoverAreServed) {
  struct Case {
    std::string label;
    std::string origin;
    bool served;
  } cases[] = {
      {"main", "quon://localhost", true},          {"popover", "quon://localhost", true},
      {"glasses", "quon://localhost", false},      {"main", "https://example.com", false},
      {"popover", "quon://localhost.evil", false}, {"main", "", false},
  };
  for (const Case& c : cases) {
    const Outcome out = send("pcvr_open_steamvr", Json::object(), c.label, c.origin);
    // A refusal is an answer from the table, so the call counts as known and the caller does not
    // add a "not found" of its own.
    EXPECT_TRUE(out.known);
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0], c.served ? ok("null") : err("Command pcvr_open_steamvr not allowed by ACL"))
        << c.label << " " << c.origin;
    pcvr::State& state = app.state<pcvr::State>();
    std::lock_guard lock(state.mu);
    // The flag is set by the handler itself, so it shows that a refused call did not run it. It is
    // cleared for the next case.
    EXPECT_EQ(state.open_requested, c.served) << c.label << " " << c.origin;
    state.open_requested = false;
  }
  EXPECT_EQ(send("quit", Json::object(), "third", std::string(kOrigin)).answers.at(0),
            err("Command quit not allowed by ACL"));
  // The refused "quit" was not carried out: the application has no exit code.
  EXPECT_EQ(fake.exit_code(), std::nullopt);
}

// ---- decoding -------------------------------------------------------------------------------------------------

TEST_F(Commands, ArgumentsDecodeInTableOrderWithTheirTexts) {
  // An id must be a whole number that fits in 32 bits: 4294967295 is accepted and 4294967296 is
  // not. 1e0 is refused although it equals 1, because JSON parses it as a floating-point number.
  const std::string bad_id = "invalid args `id` for command `remove_monitor`: ";
  // When several arguments are bad, the first in the command's own order is reported: width -5 is
  // named before height "x". A missing phone and a null one are both accepted by pcvr_start, since
  // that argument is optional.
  struct Case {
    const char* name;
    Json args;
    std::string want;  // "null", or the start of the rejection
  } cases[] = {
      {"remove_monitor", {{"id", -1}}, bad_id},
      {"remove_monitor", {{"id", 1.5}}, bad_id},
      {"remove_monitor", Json::parse(R"({"id": 1e0})"), bad_id},
      {"remove_monitor", {{"id", "1"}}, bad_id},
      {"remove_monitor", {{"id", 4294967296ull}}, bad_id},
      {"remove_monitor", Json::object(), bad_id + "command remove_monitor missing required key id"},
      {"remove_monitor", {{"id", 4294967295ull}}, "null"},
      {"set_monitor_resolution",
       {{"id", 2}, {"width", -5}, {"height", "x"}},
       "invalid args `width` for command `set_monitor_resolution`: "},
      {"set_monitor_resolution",
       {{"id", 2}, {"width", 1920}},
       "invalid args `height` for command `set_monitor_resolution`: command set_monitor_resolution missing "
       "required key height"},
      {"set_display_control", {{"id", "brightness"}, {"value", "40"}}, "invalid args `value`"},
      {"set_display_control", {{"value", 40}}, "invalid args `id`"},
      {"pcvr_start", Json::object(), "null"},
      {"pcvr_start", {{"phone", nullptr}}, "null"},
      {"pcvr_start", {{"phone", "android"}}, "null"},
      {"pcvr_start", {{"phone", 5}}, "invalid args `phone` for command `pcvr_start`: "},
      {"set_setting", {{"setting", {{"follow", true}, {"remote", true}}}}, "invalid args `setting`"},
      {"set_setting", {{"setting", {{"follow", 1}}}}, "invalid args `setting`"},
      {"set_compact", {{"compact", "yes"}}, "invalid args `compact`"},
      {"mocap_camera", {{"name", nullptr}}, "invalid args `name`"},
      {"set_launch_at_login", Json::object(), "invalid args `on`"},
  };
  for (const Case& c : cases) {
    // Accepted calls in earlier rows may have left jobs waiting, so a refused call is compared
    // with the count just before it, not with zero.
    const size_t before = fake.pending_jobs();
    const Answer a = call(c.name, c.args);
    if (c.want == "null") {
      EXPECT_EQ(a, ok("null")) << c.name << " " << c.args.dump();
      continue;
    }
    ASSERT_FALSE(a.has_value()) << c.name << " " << c.args.dump();
    // Only the start is compared; where the case gives just a prefix, the decoder's own
    // explanation follows.
    EXPECT_TRUE(a.error().starts_with(c.want)) << a.error();
    EXPECT_EQ(fake.pending_jobs(), before) << "a refused call posted work: " << c.name;
  }
  EXPECT_FALSE(settings::current(app).follow);  // the refused settings changed nothing
  EXPECT_FALSE(settings::current(app).remote);
}

// ---- handlers -------------------------------------------------------------------------------------------------

TEST_F(Commands, SpaceAndGlassesWithoutGlasses) {
  EXPECT_EQ(call("space_running"), ok("false"));
  EXPECT_FALSE(space::space_of(app).state.has_value());  // asking builds nothing
  EXPECT_EQ(call("tracking"), ok("false"));
  EXPECT_EQ(call("recenter"), ok("null"));
  EXPECT_EQ(call("glasses_state"), ok(R"({"connected":false,"model":"","screen":false})"));

  const Json list = json_of(call("monitors"));  // builds the state: the three default monitors
  EXPECT_EQ(list["monitors"].size(), 3u);
  // Building the monitor list creates the state but does not start the space.
  EXPECT_EQ(call("space_running"), ok("false"));

  // The opening stops at the screen-recording check here.
  auto ports = std::make_shared<space::GlassesPorts>();
  ports->clock = clock;
  ports->screen_capture_allowed = [](bool) { return false; };
  app.manage<space::GlassesPorts>(ports);
  EXPECT_EQ(call("launch"), ok("null"));
  EXPECT_EQ(call("stop_space"), ok("null"));
  // Clears earlier events, so the list below holds only what the two posted jobs emit.
  fake.take_emitted();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fake.pump(), 2u);  // the opening and the closing run on the main queue, after the answers
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.emitted_names(), (std::vector<std::string>{"quon://needs-permission", "quon://space"}));

  EXPECT_EQ(call("set_monitor_resolution", {{"id", 2}, {"width", 1920}, {"height", 1080}}), ok("null"));
  // The answer says only that the change was accepted. The work itself waits in the queue until
  // the pump.
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();
}

TEST_F(Commands, TrackingAndRecenterReachTheHeadTracker) {
  quon_io::head::Io io{clock, nullptr};
  auto head = std::make_shared<quon_io::head::Head>(std::nullopt, io);
  // Hands the head to the link the commands use, so moving the clock and the sample time here
  // changes what "tracking" answers.
  app.state<link::GlassesLink>().head_slot.set(quon_io::head::HeadOwner(head));
  EXPECT_EQ(call("tracking"), ok("false"));  // no sample yet
  clock->advance_secs(1);
  // Stamps a sample at the present moment, after the clock has left its start, which makes the
  // tracking fresh.
  head->last_sample_ns = head->elapsed_ns();
  EXPECT_EQ(call("tracking"), ok("true"));
  clock->advance_ns(500'000'000);
  EXPECT_EQ(call("tracking"), ok("false"));  // samples stopped 0.5 s ago, glasses still there
  EXPECT_EQ(call("recenter"), ok("null"));
}

TEST_F(Commands, DisplayControlListAndChanges) {
  link::GlassesLink& link = app.state<link::GlassesLink>();
  EXPECT_EQ(call("list_display_controls"), ok("[]"));
  // Without limits read from the glasses there is no range to hold the value to, so the change is
  // refused with an error.
  EXPECT_EQ(call("set_display_control", {{"id", "brightness"}, {"value", 40}}),
            err("brightness: topes aún no leídos de las gafas"));

  auto profile = link.profile();
  // The width of the picture follows from this angle. At 4 m and size 1 it is 2 * 4 * tan(23°) =
  // 3.396 m, or 133.69 inches, the figure expected below.
  profile.fov_deg = 46;
  link.profile_slot.set(profile);
  using S = dc::ControlState;
  // Each state is the value, the minimum and the maximum; an empty one has not been read yet.
  link.controls_slot->set({
      {dc::ControlId::Brightness, S{10.0f, 0.0f, 100.0f}},
      {dc::ControlId::ColorTemperature, S{3.0f, 0.0f, std::nullopt}},  // max not read yet
      {dc::ControlId::ScreenDistance, S{4.0f, 1.0f, 8.0f}},
      {dc::ControlId::ScreenSize, S{1.0f, 0.5f, 1.0f}},
  });
  Json list = json_of(call("list_display_controls"));
  // Four controls were set and three are listed: the colour temperature is left out until its
  // maximum is known.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "brightness");
  EXPECT_TRUE(list[0]["inches"].is_null());
  EXPECT_EQ(list[1]["id"], "screenDistance");
  EXPECT_EQ(list[1]["kind"], "meters");
  EXPECT_NEAR(list[1]["inches"].get<double>(), 133.69, 0.01);
  EXPECT_EQ(list[2]["id"], "screenSize");
  // The distance and the size describe the same picture, so both entries show the same inches.
  // Brightness, which has no size, shows null.
  EXPECT_EQ(list[2]["inches"], list[1]["inches"]);

  EXPECT_EQ(call("set_display_control", {{"id", "brightness"}, {"value", 40}}), ok("null"));
  // The new value is in the list right after the answer, without waiting for the glasses to report
  // it.
  EXPECT_EQ(json_of(call("list_display_controls"))[0]["value"], 40.0);
  // Identifiers are matched with their exact case.
  EXPECT_EQ(call("set_display_control", {{"id", "Brightness"}, {"value", 40}}), err("control desconocido: Brightness"));

  // A distance without a size: no inches, and the size is not listed.
  link.controls_slot->set({
      {dc::ControlId::ScreenDistance, S{4.0f, 1.0f, 8.0f}},
      {dc::ControlId::ScreenSize, S{std::nullopt, 0.5f, 1.0f}},
  });
  list = json_of(call("list_display_controls"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "screenDistance");
  EXPECT_TRUE(list[0]["inches"].is_null());

  EXPECT_EQ(call("refresh_display_controls"), ok("null"));  // a probe runs: none more
  // The flag is still the one SetUp raised: the refresh neither started a probe nor marked the
  // running one as finished.
  EXPECT_TRUE(link.probing->load());
}

// Makes fingerprints that differ by seed: seed 1 gives the bytes 7 to 38 and seed 2 gives 14 to
// 45. Values past 255 wrap in the cast.
std::array<uint8_t, 32> fp_of(uint8_t seed) {
  std::array<uint8_t, 32> fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(seed * 7 + i);
  return fp;
}

TEST_F(Commands, PairedPhonesAndForgetting) {
  // The folder does not exist yet, and that reads as an empty list, not as an error.
  EXPECT_EQ(call("remote_phones"), ok("[]"));
  EXPECT_EQ(call("remote_state"),
            ok(R"({"on":false,"asking":null,"code":null,"connected":[],"error":null,"announce":"none"})"));
  fs::create_directories(host_dir());
  auto store = quon_remote_net::trust::TrustStore::load(host_dir() / "phones.json");
  // Two phones share a time, to fix the order of a tie: the newest (9) comes first, and of the two
  // at 5 phone 0 stays ahead of phone 2.
  const uint64_t seen[] = {5, 9, 5};
  for (uint8_t i = 0; i < 3; ++i) store.upsert(fp_of(i), "Móvil " + std::to_string(i), "", {}, seen[i]);
  // The commands read the file, not this object, so the phones must be saved before the first
  // question.
  ASSERT_TRUE(store.save());
  // The identifier the UI sees is the whole fingerprint written in hexadecimal.
  const auto id = [](uint8_t i) { return quon_remote_net::trust::hex(fp_of(i)); };
  const auto names = [&](const Answer& a) {
    std::vector<std::string> out;
    for (const Json& p : json_of(a)) out.push_back(p["name"].get<std::string>() + "@" + p["lastSeen"].dump());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(call("remote_phones")), (V{"Móvil 1@9", "Móvil 0@5", "Móvil 2@5"}));
  EXPECT_EQ(json_of(call("remote_phones"))[0]["id"], id(1));

  // Ten digits of an identifier forget nobody: it must match in full. The answer is the list that
  // remains, so the UI needs no second call.
  EXPECT_EQ(names(call("remote_forget", {{"id", id(0).substr(0, 10)}})), (V{"Móvil 1@9", "Móvil 0@5", "Móvil 2@5"}));
  EXPECT_EQ(names(call("remote_forget", {{"id", id(0)}})), (V{"Móvil 1@9", "Móvil 2@5"}));
  EXPECT_EQ(quon_remote_net::host::paired_phones(host_dir()).size(), 2u);  // the file itself changed
}

TEST_F(Commands, PcvrIsAlwaysUnsupported) {
  {
    pcvr::State& state = app.state<pcvr::State>();
    std::lock_guard lock(state.mu);
    // A mark that asking for the status must leave as it is; it is checked at the end.
    state.reported = 3;
  }
  EXPECT_EQ(call("pcvr_status"), ok(R"({"kind":"unsupported"})"));
  EXPECT_EQ(call("pcvr_open_dashboard"), ok("null"));
  EXPECT_EQ(call("pcvr_get_steamvr"), ok("null"));
  EXPECT_EQ(call("pcvr_open_steamvr"), ok("null"));
  pcvr::State& state = app.state<pcvr::State>();
  std::lock_guard lock(state.mu);
  // The request is noted even though the status is "unsupported".
  EXPECT_TRUE(state.open_requested);
  EXPECT_EQ(state.reported, 3);
}

TEST_F(Commands, MotionCaptureWithoutASession) {
  // Without a session the answer still has every field, with null or empty values, so the UI can
  // read it in the same way.
  EXPECT_EQ(call("mocap_status"), ok(R"({"phone":null,"permission":"","camera":null,"cameras":[],)"
                                     R"("fixedExposure":false,"step":null,"views":0,"fps":0,"seeing":false})"));
  EXPECT_EQ(call("mocap_moved"), ok("null"));
  EXPECT_EQ(call("mocap_calibrate"), ok("null"));

  // The choice is remembered for the next session, beside what was learned of other cameras.
  const fs::path file = app_dir() / "mocap.json";
  mocap::Saved saved;
  // Something learned about another camera, there to be lost if the command wrote a new file
  // instead of changing the saved one.
  saved.cameras["Vieja"].exposure = 7;
  fs::create_directories(app_dir());
  files::save_saved_cameras(file, saved);
  EXPECT_EQ(call("mocap_camera", {{"name", "Cámara USB"}}), ok("null"));
  const mocap::Saved now = files::load_saved_cameras(file);
  EXPECT_EQ(now.camera, "Cámara USB");
  // Choosing a camera changes only the choice: the old exposure stays, and the chosen name gets no
  // entry of its own.
  EXPECT_EQ(now.cameras, saved.cameras);
}

TEST_F(Commands, CompactAndFullMainWindow) {
  // In both modes the minimum is requested before the size, and centring comes last, once the size
  // is known.
  const Request min_compact{"main", "min_size 400x540"}, size_compact{"main", "size 440x600"};
  const Request min_full{"main", "min_size 940x640"}, size_full{"main", "size 1200x780"};
  const Request centre{"main", "centre"};
  EXPECT_EQ(call("set_compact", {{"compact", false}}), ok("null"));
  EXPECT_EQ(call("set_compact", {{"compact", true}}), ok("null"));
  EXPECT_EQ(fake.requests(), (std::vector<Request>{min_full, size_full, centre, min_compact, size_compact, centre}));
  EXPECT_EQ(fake.window("main")->size, (Size{440, 600}));

  // The configuration's size stands in for a minimum it leaves out; without "main" nothing is asked.
  AppConfig config;
  // With no minimum configured, the compact window gets 440x600 as its minimum instead of 400x540.
  config.windows[0].min_size.reset();
  FakeApp other(config);
  Answers answers;
  ASSERT_TRUE(invoke_handler(
      Call{"set_compact", {{"compact", true}}, "main", std::string(kOrigin), other.handle(), answers.responder()}));
  // The call still succeeds when there is no "main" window, as the two answers counted at the end
  // show.
  EXPECT_TRUE(other.requests().empty());
  other.add_window("main");
  ASSERT_TRUE(invoke_handler(
      Call{"set_compact", {{"compact", true}}, "main", std::string(kOrigin), other.handle(), answers.responder()}));
  EXPECT_EQ(other.requests(), (std::vector<Request>{{"main", "min_size 440x600"}, size_compact, centre}));
  EXPECT_EQ(answers.got.size(), 2u);
}

TEST_F(Commands, VersionPermissionsAndQuit) {
  EXPECT_EQ(call("app_version"), ok(R"("0.1.0")"));
  EXPECT_EQ(call("permissions_status"), ok(R"({"screenRecording":true,"accessibility":false,"systemAudio":true,)"
                                           R"("platform":{"session":"","supported":true,"missing":[]}})"));
  EXPECT_EQ(asked, (std::vector<std::string>{"screen", "accessibility", "audio ready"}));  // nobody prompted
  // The desktop's session and every capability it lacks, by the keys the UI knows them by.
  using quon_os::session::Capability;
  // A reference to the registered object, so replacing its platform hook here changes what the
  // command reports next.
  auto& p = app.state<commands::Permissions>();
  p.platform = [] {
    return quon_os::session::PlatformStatus{.backend = quon_os::session::Backend::Mutter,
                                            .session_type = "wayland",
                                            .supported = true,
                                            .missing = {Capability::Clipboard, Capability::ArrangeChord}};
  };
  EXPECT_EQ(call("permissions_status"),
            ok(R"({"screenRecording":true,"accessibility":false,"systemAudio":true,)"
               R"("platform":{"session":"wayland","supported":true,"missing":["clipboard","arrange_chord"]}})"));
  // Uses the real decision for a Wayland session that names no desktop. Only the start of the
  // missing list is compared, so capabilities added after it do not break the test.
  p.platform = [] { return quon_os::session::decide({.wayland_display = "wayland-0", .session_type = "wayland"}); };
  const auto unsupported = call("permissions_status");
  ASSERT_TRUE(unsupported) << unsupported.error();
  EXPECT_NE(unsupported->find(R"("supported":false,"missing":["capture","virtual_displays",)"), std::string::npos)
      << *unsupported;
  p.platform = nullptr;
  // Only the exact words "audio" and "accessibility" have their own prompt here. The other kinds,
  // such as "Audio" with a capital, lead to the screen prompt instead of an error.
  struct Case {
    const char* kind;
    const char* asked;
  } cases[] = {
      {"audio", "audio ask"},      {"accessibility", "accessibility prompt"},
      {"Audio", "screen ask"},     {"screen", "screen ask"},
      {"../../etc", "screen ask"},
  };
  for (const Case& c : cases) {
    asked.clear();
    EXPECT_EQ(call("request_permission", {{"kind", c.kind}}), ok("null"));
    EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.kind;
  }
  // None of the permission calls ended the application, so the exit code below comes from "quit".
  EXPECT_EQ(fake.exit_code(), std::nullopt);
  EXPECT_EQ(call("quit"), ok("null"));
  EXPECT_EQ(fake.exit_code(), 0);
}

TEST_F(Commands, SettingsUpdatesAndLaunchAtLogin) {
  EXPECT_EQ(call("get_settings"), ok(payloads::serialize_workspace_settings(settings::Settings{})));
  // Drops earlier events, so exactly one settings event must come from the change below.
  fake.take_emitted();
  EXPECT_EQ(call("set_setting", {{"setting", {{"follow", true}}}}), ok("null"));
  EXPECT_TRUE(settings::current(app).follow);
  EXPECT_EQ(fake.emitted_names(), std::vector<std::string>{"quon://settings"});
  EXPECT_TRUE(fs::exists(app_dir() / "workspace.json"));
  EXPECT_EQ(json_of(call("get_settings"))["follow"], true);

  // With no downloaded update the answer is null; once one is pending it is that update's version.
  EXPECT_EQ(call("update_ready"), ok("null"));
  {
    updater::Updates& updates = app.state<updater::Updates>();
    std::lock_guard lock(updates.mu);
    // The first field is the version, the only one this command reports. The lock ends with the
    // block, so the command can take it.
    updates.pending = std::make_shared<const updater::Pending>(updater::Pending{{"0.2.0", "", "", "", ""}, "bytes"});
  }
  EXPECT_EQ(call("update_ready"), ok(R"("0.2.0")"));

  EXPECT_EQ(call("get_launch_at_login"), ok("false"));
  EXPECT_EQ(call("set_launch_at_login", {{"on", true}}), ok("null"));
  EXPECT_EQ(call("get_launch_at_login"), ok("true"));
  // The switch is a file in the autostart folder under the fake root, so turning it on here does
  // not affect the user's session.
  EXPECT_TRUE(fs::exists(fake.root() / "config/autostart" / launch_at_login::kFileName));
  EXPECT_EQ(call("set_launch_at_login", {{"on", false}}), ok("null"));
  EXPECT_EQ(call("set_launch_at_login", {{"on", false}}), ok("null"));  // already gone
  EXPECT_EQ(call("get_launch_at_login"), ok("false"));
}

// Installing answers from its own thread while other calls are answered.
TEST_F(Commands, InstallUpdateAnswersFromItsWorker) {
  // Kept in the test and waited for, because the worker writes into it after invoke_handler has
  // returned.
  Answers install;
  ASSERT_TRUE(invoke_handler(make("install_update", Json::object(), install)));
  // Another command is answered without waiting for the installation.
  EXPECT_EQ(call("app_version"), ok(R"("0.1.0")"));
  ASSERT_TRUE(install.wait());
  std::lock_guard lock(install.mu);
  // No update is pending here, so the single answer is an error and the application must not ask
  // to restart.
  EXPECT_EQ(install.got, std::vector<Answer>{err("no hay una actualización lista")});
  EXPECT_FALSE(fake.restart_requested());
}

}  // namespace
}  // namespace quon_app_lib
