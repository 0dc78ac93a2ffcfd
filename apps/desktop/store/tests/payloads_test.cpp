/*
 * Pins the exact JSON text of the status, monitor, settings and pose payloads, and of the
 * JsonWriter's floats, escapes and layout. Most tests compare whole strings, so a renamed key, a
 * changed order or a dropped null fails them. Default-constructed values are checked beside filled
 * ones to show that absent values are still written, as null, empty text or an empty list.
 */
#include "store/payloads.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace quon_app_lib::payloads;
using quon_app_lib::settings::Anchor;
using quon_app_lib::settings::Settings;

// JSON has no form for NaN or infinity; the tests below expect null for both.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Payloads, GlassesAndPairingStatusCarryEveryKey) {
  // The empty braces build a default status: its keys must all appear even when there is nothing
  // to report.
  EXPECT_EQ(serialize_glasses_status({}), R"({"connected":false,"model":"","screen":false})");
  EXPECT_EQ(serialize_glasses_status({true, "XREAL One Pro", true}),
            R"({"connected":true,"model":"XREAL One Pro","screen":true})");
  EXPECT_EQ(serialize_pairing_status({}),
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null,"announce":"none"})");
  // Two phones may carry the same name, so "Ana" must appear twice in the list. `announce` is not
  // given and keeps its default, "none".
  EXPECT_EQ(serialize_pairing_status({true, "Ana", "123456", {"Ana", "Ana"}, "puerto ocupado"}),
            R"({"on":true,"asking":"Ana","code":"123456","connected":["Ana","Ana"],"error":"puerto ocupado",)"
            R"("announce":"none"})");
  using quon_remote_net::announce::State;
  // Covers the states other than the default, which the checks above already show as "none".
  for (const auto& [state, text] : {std::pair{State::Registered, "registered"}, std::pair{State::NoDaemon, "noDaemon"},
                                    std::pair{State::Failed, "failed"}}) {
    PairingStatus s;
    s.on = true;
    s.announce = state;
    EXPECT_EQ(serialize_pairing_status(s), std::string(R"({"on":true,"asking":null,"code":null,"connected":[],)") +
                                               R"("error":null,"announce":")" + text + R"("})");
  }
}

TEST(Payloads, MocapStatus) {
  EXPECT_EQ(serialize_mocap_status({}),
            R"({"phone":null,"permission":"","camera":null,"cameras":[],"fixedExposure":false,"step":null,)"
            R"("views":0,"fps":0,"seeing":false})");
  MocapStatus s;
  s.phone = "Pixel";
  s.permission = "granted";
  s.camera = "C920";
  s.cameras = {"C920", "FaceTime HD"};
  s.fixed_exposure = true;
  s.step = "learn";
  // 255 and 4294967295 are the largest 8-bit and 32-bit unsigned values; both must be written as
  // plain digits, not as a character or a negative number.
  s.views = 255;
  s.fps = 4294967295u;
  s.seeing = true;
  EXPECT_EQ(serialize_mocap_status(s),
            R"({"phone":"Pixel","permission":"granted","camera":"C920","cameras":["C920","FaceTime HD"],)"
            R"("fixedExposure":true,"step":"learn","views":255,"fps":4294967295,"seeing":true})");
}

TEST(Payloads, PcvrStatusOfEveryKind) {
  // The total 18446744073709551615 is the largest 64-bit value and must keep every digit, which a
  // detour through a double would lose. For Ready, the number 0 reads "off", 1 "opening" and 2
  // "on"; the unlisted 7 reads "on" as well.
  const struct {
    PcvrStatus status;
    std::string json;
  } cases[] = {
      {pcvr::Unsupported{}, R"({"kind":"unsupported"})"},
      {pcvr::Idle{}, R"({"kind":"idle","phone":null})"},
      {pcvr::Idle{"ios"}, R"({"kind":"idle","phone":"ios"})"},
      {pcvr::NoSteamVr{}, R"({"kind":"noSteamVr"})"},
      {pcvr::Downloading{"android", 10, 18446744073709551615u},
       R"({"kind":"downloading","phone":"android","done":10,"total":18446744073709551615})"},
      {pcvr::Starting{"android"}, R"({"kind":"starting","phone":"android"})"},
      {pcvr::Ready{"android", "2.3.1", 0, false},
       R"({"kind":"ready","phone":"android","version":"2.3.1","steamvr":"off","playing":false})"},
      {pcvr::Ready{"android", "2.3.1", 1, false},
       R"({"kind":"ready","phone":"android","version":"2.3.1","steamvr":"opening","playing":false})"},
      {pcvr::Ready{"android", "2.3.1", 2, true},
       R"({"kind":"ready","phone":"android","version":"2.3.1","steamvr":"on","playing":true})"},
      {pcvr::Ready{"ios", "1", 7, true},
       R"({"kind":"ready","phone":"ios","version":"1","steamvr":"on","playing":true})"},
      {pcvr::Failed{"android", "firewall"}, R"({"kind":"failed","phone":"android","reason":"firewall"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_pcvr_status(c.status), c.json);
}

TEST(Payloads, MonitorList) {
  MonitorList list;
  list.monitors = {{7, 1920, 1080, "wide", "1080p", true, false}, {8, 1280, 720, "wide", "720p", false, true}};
  list.room = 3;
  list.can_add = true;
  list.resolutions = {{1280, 720, "wide", "720p", false}, {2560, 1080, "ultrawide", "UW", true}};
  // The expected text is cut at the two values that vary, the anchor and the driver, so the loop
  // can join the pieces for each case.
  const std::string monitors = R"({"monitors":[{"id":7,"width":1920,"height":1080,"shape":"wide","name":"1080p",)"
                               R"("sharpest":true,"notShown":false},{"id":8,"width":1280,"height":720,"shape":"wide",)"
                               R"("name":"720p","sharpest":false,"notShown":true}],"room":3,"canAdd":true,)"
                               R"("canRemove":false,"anchor":")";
  const std::string rest = R"(","resolutions":[{"width":1280,"height":720,"shape":"wide","name":"720p",)"
                           R"("sharpest":false},{"width":2560,"height":1080,"shape":"ultrawide","name":"UW",)"
                           R"("sharpest":true}],"driver":")";
  // Anchor 1 is "space"; 0 and the unlisted 2 are both "screen".
  const struct {
    uint8_t anchor;
    Driver driver;
    std::string anchor_text, driver_text;
  } cases[] = {
      {0, Driver::Ready, "screen", "ready"},          {2, Driver::Missing, "screen", "missing"},
      {1, Driver::Installing, "space", "installing"}, {1, Driver::Declined, "space", "declined"},
      {0, Driver::Failed, "screen", "failed"},
  };
  for (const auto& c : cases) {
    list.anchor = c.anchor;
    list.driver = c.driver;
    EXPECT_EQ(serialize_monitor_list(list), monitors + c.anchor_text + rest + c.driver_text + "\"}");
  }
  // A default list still writes "anchor" as "screen" and "driver" as "ready", while its lists are
  // empty and not null.
  EXPECT_EQ(serialize_monitor_list({}),
            R"({"monitors":[],"room":0,"canAdd":false,"canRemove":false,"anchor":"screen","resolutions":[],)"
            R"("driver":"ready"})");
}

TEST(Payloads, SettingsCompactForm) {
  // These are the key names parse_settings reads back from "workspace.json", in the single-line
  // form sent to the UI. An anchor that was never chosen is null, which differs from a chosen
  // "screen".
  EXPECT_EQ(serialize_workspace_settings({}),
            R"({"menuBar":true,"autoOpen":true,"follow":false,"anchor":null,"remote":false,)"
            R"("pauseUniversalControl":true,"restore":{"universalControl":false,"screenSize":null},)"
            R"("pcvrPhone":null,"pcvrGranted":[]})");
  Settings s;
  s.menu_bar = false;
  s.auto_open = false;
  s.follow = true;
  s.anchor = Anchor::Space;
  s.remote = true;
  s.pause_universal_control = false;
  // 0.1f must come out as 0.1, not as the longer digits of its value as a double.
  s.restore = {true, 0.1f};
  s.pcvr_phone = "android";
  s.pcvr_granted = {"steamvr", "firewall"};
  EXPECT_EQ(serialize_workspace_settings(s),
            R"({"menuBar":false,"autoOpen":false,"follow":true,"anchor":"space","remote":true,)"
            R"("pauseUniversalControl":false,"restore":{"universalControl":true,"screenSize":0.1},)"
            R"("pcvrPhone":"android","pcvrGranted":["steamvr","firewall"]})");
  s.anchor = Anchor::Screen;
  // NaN is written like a missing size, so after a save and a load it is simply no size.
  s.restore.screen_size = kNaN;
  EXPECT_NE(serialize_workspace_settings(s).find(R"("anchor":"screen")"), std::string::npos);
  EXPECT_NE(serialize_workspace_settings(s).find(R"("screenSize":null)"), std::string::npos);
}

// A value that is not finite becomes null instead of being left out, so the array keeps three
// entries and each number its position.
TEST(Payloads, PoseWithANaNRoll) {
  EXPECT_EQ(serialize_pose({12.5f, -3.25f, kNaN}), "[12.5,-3.25,null]");
  EXPECT_EQ(serialize_pose({0.1f, -kInf, 1e-7f}), "[0.1,null,1e-07]");
}

TEST(JsonWriter, FloatsAreTheShortestTextThatReadsBack) {
  // 16777217 does not fit a float's 24-bit precision, so the literal is already 16777216 before it
  // is written. The smallest float is about 1.4e-45, yet "1e-45" is enough because no other float
  // is nearer. Whole numbers have no ".0" here.
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {5000.0f, "5000"},
      {1e20f, "1e+20"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {16777217.0f, "16777216"},
      {kInf, "null"},
      {kNaN, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_json(c.v), c.text) << c.v;
    // The text is "null" for these, which from_chars cannot read as a number.
    if (!std::isfinite(c.v)) continue;
    const std::string text = c.text;
    float back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // The end pointer shows that the whole text was read as one number, not just its start.
    EXPECT_EQ(r.ptr, text.data() + text.size());
    EXPECT_EQ(back, c.v) << text;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  JsonWriter w(false);
  w.text(std::string_view("a\"b\\c/d\n\t\x01\x1f\x7f é 日本 \xff."));
  EXPECT_EQ(w.str(), "\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\x7f é 日本 \xEF\xBF\xBD.\"");
}

TEST(JsonWriter, PrettyDocument) {
  // True selects the indented form; the escape test above uses the compact one.
  JsonWriter w(true);
  w.begin_object();
  w.key("empty object");
  // Empty containers must close on the same line, whereas filled ones put each entry on its own
  // line, two spaces deeper.
  w.begin_object();
  w.end_object();
  w.key("empty array");
  w.begin_array();
  w.end_array();
  w.key("numbers");
  w.begin_array();
  // The typed value selects the integer form of number, beside the float calls that follow.
  w.number(uint64_t{1});
  w.number(0.5f);
  w.number(kNaN);
  w.end_array();
  w.key("nested");
  w.begin_object();
  w.key("t");
  w.text("x");
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"empty object\": {},\n"
            "  \"empty array\": [],\n"
            "  \"numbers\": [\n"
            "    1,\n"
            "    0.5,\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"t\": \"x\"\n"
            "  }\n"
            "}");
}

}  // namespace
