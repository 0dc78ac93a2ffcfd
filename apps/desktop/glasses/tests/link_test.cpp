/*
 * Exercises the glasses link against in-process fakes: request ids, the initial session, framed
 * control requests, the probe that fills the control list, changes to single controls, and the
 * location of data files. ControlGlasses scripts a control service; a test puts that service's
 * profile in the link's profile slot, starts a probe and waits for the probing flag to fall before
 * it reads the list. Handlers answer while the test thread is blocked in a request or a wait, so
 * what they record is kept under a mutex or in an atomic. The data-file test rewrites environment
 * variables of the whole process.
 */
#include "glasses/link.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "glasses/controls.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace profiles = vorta::profiles;
using quon_app_lib::link::ControlList;
using quon_app_lib::link::DisplayControlEntry;
using quon_app_lib::link::GlassesLink;
using quon_app_lib::payloads::serialize_glasses_status;
using quon_app_lib::testing::FakeApp;
using quon_io::testing::answer_requests;
using quon_io::testing::Bytes;
using quon_io::testing::FakeNetGlasses;
using quon_io::testing::floats_payload;
using quon_io::testing::number_payload;
using quon_io::testing::Peer;
using quon_io::testing::reply_frame;
using vorta::display_controls::ControlId;
using vorta::display_controls::ControlKind;
using vorta::display_controls::ControlState;

std::shared_ptr<base::testing::FakeClock> fake_clock() { return std::make_shared<base::testing::FakeClock>(); }

// The first two bytes of a request are its property number, high byte first: 0x27 0x5E is 0x27 *
// 256 + 0x5E = 10078.
uint16_t property_of(const Bytes& request) { return static_cast<uint16_t>(request[0] << 8 | request[1]); }

// The control service of network glasses answering the probes of their display-control table: brightness 6 of
// 10 steps, colour temperature never, screen distance 4 m in [1, 10], screen size 1.0 with only a lower bound of
// 0.5, frame-rate boost on. Other requests (the head tracker's calibration) end their connection.
struct ControlGlasses {
  FakeNetGlasses glasses;

  ControlGlasses() {
    glasses.control.set_handler(answer_requests([](const Bytes& r) -> std::optional<Bytes> {
      switch (property_of(r)) {
        // Ten steps become the range 0 to 9 in the probe test, since the levels count from 0.
        case 10010:
          return reply_frame(number_payload(10));
        case 10011:
          return reply_frame(number_payload(6));
        // Both bounds in one reply, so the distance range comes straight from the glasses.
        case 10399:
          return reply_frame(floats_payload({1.0f, 10.0f}));
        case 10400:
          return reply_frame(floats_payload({4.0f}));
        // A single float is a lower bound only; the upper bound of 1.0 expected below has to be
        // derived.
        case 10396:
          return reply_frame(floats_payload({0.5f}));
        case 10397:
          return reply_frame(floats_payload({1.0f}));
        case 10352:
          return reply_frame(number_payload(1));
        default:
          return std::nullopt;
      }
    }));
  }
};

// Waits for the background probe by polling its flag. This relies on the flag being set by the
// time probe_controls returns, and the result is asserted before the list is read, because until
// then the list may be unfilled.
bool probe_done(const GlassesLink& link) {
  return quon_io::testing::wait_until([&] { return !link.probing->load(); });
}

TEST(GlassesLink, RequestIdsStartAtOneAndSkipZero) {
  GlassesLink link;
  EXPECT_EQ(link.next_request_id(), 1u);
  EXPECT_EQ(link.next_request_id(), 2u);
  // Puts the counter on the last 32-bit value, written without the lock because no other thread
  // uses this link. That id is still handed out once; the one after it is 1, and the stored
  // counter then stands at 2.
  link.session_slot->value.next_id = 0xFFFFFFFFu;
  EXPECT_EQ(link.next_request_id(), 0xFFFFFFFFu);
  EXPECT_EQ(link.next_request_id(), 1u);
  EXPECT_EQ(link.session().next_id, 2u);
}

TEST(GlassesLink, InitialRecordAndGlassesState) {
  GlassesLink link;
  EXPECT_EQ(link.session(), (quon_app_lib::link::Session{"One Pro", 1, false}));
  EXPECT_EQ(link.profile().product_name, "XREAL (X1)");
  EXPECT_EQ(link.profile().imu_source, profiles::kImuFromNetwork);
  EXPECT_TRUE(link.controls().empty());
  EXPECT_EQ(link.head(), nullptr);
  // Before any glasses: not connected, whatever the initial display name is.
  EXPECT_EQ(serialize_glasses_status(link.glasses_state()), R"({"connected":false,"model":"","screen":false})");

  link.session_slot->set({"XREAL One", 3, true});
  EXPECT_EQ(serialize_glasses_status(link.glasses_state()), R"({"connected":true,"model":"XREAL One","screen":true})");
  // Only the profile changes here. The session keeps its name and connected flag, so the flip of
  // `screen` to false shows that it is worked out from the profile and not stored in the session.
  link.profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));
  EXPECT_EQ(serialize_glasses_status(link.glasses_state()), R"({"connected":true,"model":"XREAL One","screen":false})");
}

TEST(GlassesLink, ControlRequestSendsOneFramedCommandAndAnswersTheReplyBody) {
  FakeNetGlasses glasses;
  std::mutex mu;
  std::vector<Bytes> got;
  const Bytes body = floats_payload({9.0f});
  glasses.control.set_handler(answer_requests([&](const Bytes& r) -> std::optional<Bytes> {
    std::lock_guard lock(mu);
    got.push_back(r);
    return reply_frame(body);
  }));
  GlassesLink link;
  // An id with two different low bytes makes their order visible in the frames compared below.
  link.session_slot->value.next_id = 0x0102;
  const profiles::Profile p = glasses.profile();
  // Command 13 reads the display mode: property 10078, read payload 18 00, request id 0x102 with the top bit.
  EXPECT_EQ(link.control_request(p, 13), body);
  // Command 3 with argument 9 selects display mode 9: property 10079, set payload 1A 02 08 09.
  EXPECT_EQ(link.control_request(p, 0x0903), body);
  std::lock_guard lock(mu);
  // A frame is the property (2 bytes), the length of the rest (4 bytes), the id with its top bit
  // set (4 bytes) and the payload, numbers high byte first. The length counts id and payload: 4 +
  // 2 = 6 for the read, 4 + 4 = 8 for the set. In 0x0903 the low byte is the command, 3, and the
  // high byte its argument, 9. The second id, 0x103, shows that each request takes a new one.
  EXPECT_EQ(got,
            (std::vector<Bytes>{{0x27, 0x5E, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x01, 0x02, 0x18, 0x00},
                                {0x27, 0x5F, 0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x01, 0x03, 0x1A, 0x02, 0x08, 0x09}}));
}

TEST(GlassesLink, ACommandWithoutAPropertySendsNothingAndStillWaitsForTheReply) {
  FakeNetGlasses glasses;
  std::mutex mu;
  std::vector<Bytes> got;
  glasses.control.set_handler([&](Peer& peer) {
    // The reply is written before anything is read, because a handler that waited for a request
    // would wait in vain here. read_to_end then returns once the link closes its side.
    peer.write(reply_frame(floats_payload({2.0f})));
    const Bytes rest = peer.read_to_end();
    std::lock_guard lock(mu);
    got.push_back(rest);
  });
  profiles::Profile p = glasses.profile();
  p.property_ids[3] = 0;  // no property for command 13
  GlassesLink link;
  EXPECT_EQ(link.control_request(p, 13), floats_payload({2.0f}));
  // The handler records its bytes only after the connection has closed, which may be later than
  // the return of control_request; without this wait `got` could still be empty.
  ASSERT_TRUE(quon_io::testing::wait_until([&] { return glasses.control.finished() == 1; }));
  std::lock_guard lock(mu);
  // One empty entry means that a connection was made and that no byte was sent over it.
  EXPECT_EQ(got, std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(link.session().next_id, 2u);  // an id was still taken
}

TEST(GlassesLink, ScreenCapableNeedsNetworkImuCommandFourAndAKindOneMode) {
  // Neither entry holds a 1 in any field, so a table made of them has no mode of kind one.
  static constexpr profiles::DisplayMode kNoWide[] = {{0, 0, 9, 0}, {0, 2, 41, 0}};
  const profiles::Profile one = profiles::profile_for(profiles::Model::XrealOne);
  // The three low bits run through all eight combinations of the conditions, and only 7 may give
  // true. With 5, for example, network and wide modes stay, the property of command 4 is zeroed,
  // and the answer must be false.
  for (int bits = 0; bits < 8; ++bits) {
    profiles::Profile p = one;
    const bool network = bits & 1, command4 = bits & 2, wide = bits & 4;
    if (!network) p.imu_source = profiles::kImuFromUsb;
    if (!command4) p.property_ids[11] = 0;
    if (!wide) p.display_modes = kNoWide;
    EXPECT_EQ(quon_app_lib::link::screen_capable(p), network && command4 && wide) << bits;
  }
  EXPECT_FALSE(quon_app_lib::link::screen_capable(profiles::profile_for(profiles::Model::XrealAir)));
}

TEST(DisplayControls, ProbeFillsTheListForTheUi) {
  ControlGlasses service;
  GlassesLink link(fake_clock());
  // The profile is the link's only way to the fake service, so it has to be in the slot before the
  // probe starts.
  link.profile_slot.set(service.glasses.profile());
  link.probe_controls();
  ASSERT_TRUE(probe_done(link));

  const ControlList list = link.controls();
  // A control that got no answer keeps its place with a default state. Positions therefore stay
  // fixed, and later checks can use index 2 for the distance and 3 for the size.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (std::pair{ControlId(ControlId::Brightness), ControlState{6.0f, 0.0f, 9.0f}}));
  EXPECT_EQ(list[1], (std::pair{ControlId(ControlId::ColorTemperature), ControlState{}}));            // unanswered
  EXPECT_EQ(list[3], (std::pair{ControlId(ControlId::ScreenSize), ControlState{1.0f, 0.5f, 1.0f}}));  // max = larger

  // The apparent size depends on distance and size factor together: 57 at 4 m and factor 1 comes
  // to about 171. Both entries below therefore carry the same figure.
  const float inches = quon_app_lib::link::apparent_inches(57.0f, 4.0f, 1.0f);
  EXPECT_NEAR(inches, 171.0f, 0.5f);
  const std::vector<DisplayControlEntry> entries = link.display_controls();
  // Four entries from a list of five: the unanswered colour temperature is left out for the UI.
  EXPECT_EQ(entries, (std::vector<DisplayControlEntry>{
                         {ControlId::Brightness, ControlKind::Level, 6.0f, 0.0f, 9.0f, std::nullopt},
                         {ControlId::ScreenDistance, ControlKind::Meters, 4.0f, 1.0f, 10.0f, inches},
                         {ControlId::ScreenSize, ControlKind::Factor, 1.0f, 0.5f, 1.0f, inches},
                         {ControlId::FrameRateBoost, ControlKind::Toggle, 1.0f, 0.0f, 1.0f, std::nullopt},
                     }));
  // Formatted by the same function as the payload, so the comparison doesn't hang on how a float
  // is rounded into text.
  const std::string in = quon_app_lib::payloads::float_json(inches);
  EXPECT_EQ(quon_app_lib::controls::list_display_controls(link),
            R"([{"id":"brightness","kind":"level","value":6,"min":0,"max":9,"inches":null},)"
            R"({"id":"screenDistance","kind":"meters","value":4,"min":1,"max":10,"inches":)" +
                in + R"(},{"id":"screenSize","kind":"factor","value":1,"min":0.5,"max":1,"inches":)" + in +
                R"(},{"id":"frameRateBoost","kind":"toggle","value":1,"min":0,"max":1,"inches":null}])");
}

TEST(DisplayControls, TwoRefreshesInARowProbeOnce) {
  ControlGlasses service;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto inner = answer_requests([&](const Bytes& r) -> std::optional<Bytes> {
    std::unique_lock lock(gate_mu);
    // Holds every request until the test opens the gate, which keeps the first probe running while
    // the second refresh is made. The wait releases the mutex, so the test can take it to set
    // `open`.
    gate_cv.wait(lock, [&] { return open; });
    return property_of(r) == 10352 ? std::optional(reply_frame(number_payload(0))) : std::nullopt;
  });
  std::atomic<int> requests{0};
  service.glasses.control.set_handler([&](Peer& p) {
    // Counted before the gate, once per connection, so requests that end without an answer count
    // too.
    ++requests;
    inner(p);
  });
  GlassesLink link(fake_clock());
  link.profile_slot.set(service.glasses.profile());
  quon_app_lib::controls::refresh_display_controls(link);
  quon_app_lib::controls::refresh_display_controls(link);  // the first still waits for its first reply
  {
    // `open` changes under the mutex of the waiting handler; otherwise a handler between its check
    // and its sleep could miss the notification and wait for good.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(probe_done(link));
  EXPECT_EQ(requests.load(), 9);  // 2 + 2 + 2 + 2 + 1 probe requests of one probe
  // An answered 0 is a real value and is listed; the four controls whose connections ended without
  // a reply are not.
  EXPECT_EQ(quon_app_lib::controls::list_display_controls(link),
            R"([{"id":"frameRateBoost","kind":"toggle","value":0,"min":0,"max":1,"inches":null}])");
}

TEST(DisplayControls, SetDisplayControlErrorsClampAndTheDroppedFrame) {
  ControlGlasses service;
  GlassesLink link(fake_clock());
  link.profile_slot.set(service.glasses.profile());
  using quon_app_lib::controls::set_display_control;
  auto error_of = [&](std::string_view id, float v) {
    auto r = set_display_control(link, id, v);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(error_of("screenSize", 1.0f), "screenSize: topes aún no leídos de las gafas");  // before a probe
  EXPECT_EQ(error_of("x", 1.0f), "control desconocido: x");
  // Ids are matched with their case: `screenSize` is known, `ScreenSize` is not.
  EXPECT_EQ(error_of("ScreenSize", 1.0f), "control desconocido: ScreenSize");

  link.probe_controls();
  ASSERT_TRUE(probe_done(link));
  // A finished probe isn't enough: a control that the glasses left unanswered has no range to
  // clamp to, so it gives the same error as before the probe.
  EXPECT_EQ(error_of("colorTemperature", 5.0f), "colorTemperature: topes aún no leídos de las gafas");

  // No control link: the value is stored (clamped to the range) and the dropped frame is told.
  std::vector<std::string> records;
  std::mutex rmu;
  base::logger::set_sink([&](const base::logger::Record& r) {
    std::lock_guard lock(rmu);
    records.push_back(std::string(base::logger::level_name(r.level)) + " " + std::string(r.text));
  });
  std::string err;
  {
    quon_io::testing::CaptureFd capture(2);
    EXPECT_EQ(error_of("screenDistance", 25.0f), "ok");
    err = capture.text();
  }
  // The sink refers to local variables of this test, so it is taken out before they go out of
  // scope.
  base::logger::set_sink({});
  // The same warning goes to standard error, with a prefix and a newline, and to the log as a WARN
  // record.
  EXPECT_EQ(err, "[quon] sin enlace de control: el cambio de screenDistance no llegó a las gafas\n");
  EXPECT_EQ(records,
            std::vector<std::string>{"WARN sin enlace de control: el cambio de screenDistance no llegó a las gafas"});
  // 25 is above the probed maximum, so 10 is stored, although no frame left the computer.
  EXPECT_EQ(link.controls()[2].second, (ControlState{10.0f, 1.0f, 10.0f}));

  // With a control link the frame reaches the glasses' service.
  quon_io::testing::LoopbackService sink;
  std::mutex smu;
  Bytes received;
  sink.set_handler([&](Peer& p) {
    Bytes all = p.read_to_end();
    std::lock_guard lock(smu);
    received.insert(received.end(), all.begin(), all.end());
  });
  link.control_link.set(quon_io::command::ControlLink::spawn("127.0.0.1", sink.port()));
  // Read before the change, because the change itself takes this id for its frame.
  const uint32_t seq = link.session().next_id;
  EXPECT_EQ(error_of("screenSize", 0.2f), "ok");
  EXPECT_EQ(link.controls()[3].second, (ControlState{0.5f, 0.5f, 1.0f}));
  // Built from the state before the change (value 1.0) and the unclamped 0.2, with the property at
  // the same index as the list entry. The bytes must match although the list now stores 0.5.
  const auto expected = vorta::display_controls::set_frame(service.glasses.profile().control_props[3],
                                                           ControlState{1.0f, 0.5f, 1.0f}, seq, 0.2f);
  ASSERT_TRUE(expected);
  link.control_link.set(std::nullopt);  // the worker ends and closes its connection
  ASSERT_TRUE(quon_io::testing::wait_until([&] { return sink.finished() == 1; }));
  std::lock_guard lock(smu);
  EXPECT_EQ(received, *expected);
}

TEST(DisplayControls, GlassesWithoutAControlTableListNothing) {
  GlassesLink link(fake_clock());
  // This profile has no control table, so the probe has nothing to ask and still has to clear its
  // flag.
  link.profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));
  link.probe_controls();
  ASSERT_TRUE(probe_done(link));
  EXPECT_TRUE(link.controls().empty());
  EXPECT_EQ(quon_app_lib::controls::list_display_controls(link), "[]");
}

TEST(DataFile, TheEnvironmentDecidesAndTheIdentifierKeepsItsDots) {
  FakeApp fake;
  const auto app = fake.handle();
  using quon_app_lib::settings::data_file;
  const fs::path home = fake.home();
  EXPECT_EQ(data_file(app, "gafas"), fake.data_home() / "com.quonix.desktop" / "gafas");
  EXPECT_EQ(data_file(app, "gafas"), data_file(app, "gafas"));
  // The dots in the identifier don't split it: it remains a single directory name.
  EXPECT_EQ(data_file(app, "gafas")->parent_path().filename().string(), "com.quonix.desktop");

  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and the path
  // falls back to .local/share under HOME.
  EXPECT_EQ(data_file(app, "espacio.json"), home / ".local/share/com.quonix.desktop/espacio.json");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_file(app, "espacio.json"), home / ".local/share/com.quonix.desktop/espacio.json");

  // HOME empty counts as unset: the user database's home of this user.
  ::setenv("HOME", "", 1);
  const passwd* pw = ::getpwuid(::getuid());
  // getpwuid returns null when the user has no entry, and the next lines read pw_dir.
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(data_file(app, "workspace.json"), fs::path(pw->pw_dir) / ".local/share/com.quonix.desktop/workspace.json");
  ::unsetenv("HOME");
  EXPECT_EQ(data_file(app, "workspace.json"), fs::path(pw->pw_dir) / ".local/share/com.quonix.desktop/workspace.json");
}

}  // namespace
