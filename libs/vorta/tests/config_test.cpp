/*
 * Feeds JSON text to the calibration and camera parsers and compares what comes back, value by
 * value. parse_calibration yields an optional record plus a one-line summary, and the summary is
 * filled in even when the record is refused; parse_camera yields just an optional Camera. The
 * cases separate two kinds of damage: malformed text or an unusable k_left_display costs the whole
 * record, while a bad optional member leaves its own field empty and the record intact. Most
 * documents are assembled from string fragments by the small helpers at the top. The tests share
 * nothing but a constant profile, so they can run in any order.
 */
#include "vorta/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/file.hpp"

namespace {

using vorta::config::Calibration;
using vorta::config::Camera;
using vorta::config::parse_calibration;
using vorta::config::parse_camera;
using vorta::config::Quat;

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid for every test that passes it on.
const vorta::profiles::Profile& profile() {
  static const auto p = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  return p;
}

// A bare member without outer braces, so that more members can follow it. Of the five numbers,
// element 0 is read as fx and element 4 as fy; the parser needs both to be numbers before it gives
// a record.
constexpr const char* kDisplay = R"("display":{"k_left_display":[1000,0,960,0,1001.5]})";

// `rest` has to bring its own leading comma, or be empty. Passing just "," leaves a trailing comma
// before the brace, which one refusal case uses as malformed input.
std::string with_display(const std::string& rest) { return "{" + std::string(kDisplay) + rest + "}"; }

// The IMU device object holding `members`.
std::string with_device(const std::string& members) { return with_display(R"(,"IMU":{"device_1":{)" + members + "}}"); }

TEST(Calibration, TheFixture) {
  const auto text = base::read_file(std::string(QUON_FIXTURES) + "/calibration.json");
  // Stops the test here if the fixture can't be read, since the next step dereferences the
  // optional.
  ASSERT_TRUE(text.has_value());
  const auto [cal, summary] = parse_calibration(*text, profile());
  // The summary lists keys in sorted order, not document order. The same bias appears twice in
  // different forms: gyroBias comes from the parsed record with four fixed decimals (0.5000), the
  // tail after the bar echoes the JSON value (0.5). "4/5pts" means four of five curve entries were
  // usable, which matches the four points expected below.
  EXPECT_EQ(summary,
            "ok top=[FSN,IMU,RGB_camera,display] gyroBias=[0.0010,-0.0020,0.5000] mountQ=ok base_q_imu=ok "
            "accel_q_gyro=ok tempCurve:4/5pts keys=[bias,temp] | "
            "device_1=[accel_q_gyro,base_q_imu,gyro_bias,gyro_bias_temp_data] gyro_bias=[0.001,-0.002,0.5]");
  ASSERT_TRUE(cal.has_value());
  EXPECT_EQ(cal->fx, 1000.5);
  EXPECT_EQ(cal->fy, 1001.25);
  EXPECT_EQ(cal->resolution, (std::array<double, 2>{1920, 1080}));
  // Quat holds w first, while the documents write x, y, z, w; the [0,0,0,1] case in
  // GyroBiasAndQuaternions shows the reordering.
  EXPECT_EQ(cal->mount_q, (Quat{0.9996f, 0.0125f, -0.025f, 0.003f}));
  EXPECT_EQ(cal->base_q_imu, (Quat{0.70710678f, 0, 0.70710678f, 0}));
  EXPECT_EQ(cal->accel_q_gyro, (Quat{1, 0, 0, 0}));
  EXPECT_EQ(cal->gyro_bias, (std::array<double, 3>{0.001, -0.002, 0.5}));
  ASSERT_TRUE(cal->ipd.has_value());
  EXPECT_DOUBLE_EQ(*cal->ipd, 0.063);
  EXPECT_EQ(cal->fsn, "QX0042117");
  // Sorted by temperature; the two 20 °C points keep their document order.
  const std::vector<std::array<double, 4>> curve{{20, 0.001, 0.0001, -0.0001},
                                                 {20, 0.002, 0.0002, -0.0002},
                                                 {30, 0.003, 0.0003, -0.0003},
                                                 {40, 0.004, 0.0004, -0.0004}};
  EXPECT_EQ(cal->temp_curve, curve);

  // The camera is read from the same text by a separate call, so it doesn't depend on the
  // calibration record above.
  EXPECT_EQ(parse_camera(*text, "RGB_camera"),
            (Camera{{812.5, 811.75}, {640.25, 359.5}, {1280, 720}, {0.11, -0.22, 0.001, -0.002, 0.05}}));
}

TEST(Calibration, RefusedDocumentsAndSummaries) {
  // `record` says whether a calibration is expected at all. The summary is compared as a whole
  // string, so any change to its wording or field order breaks these cases.
  struct Case {
    std::string text;
    bool record;
    std::string summary;
  };
  // The root object counts as a level too: 126 arrays inside it make 127 levels and are accepted,
  // 127 arrays make 128 and are refused.
  const std::string nested127 = with_display(R"(,"deep":)" + std::string(126, '[') + std::string(126, ']'));
  const std::string nested128 = with_display(R"(,"deep":)" + std::string(127, '[') + std::string(127, ']'));
  // What a document with nothing but a usable display gives: each optional field reads NIL or
  // ausente, yet the record exists.
  const std::string ok_display =
      "ok top=[display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL "
      "tempCurve:ausente | IMU:ausente";
  // The cases run from text that isn't accepted as JSON, through valid JSON without usable
  // intrinsics, to accepted documents with odd IMU parts. Numbers too large for a double (1e400,
  // or a 1 with 400 zeros) refuse the document instead of becoming infinity, and so do comments,
  // NaN and broken UTF-8 (C3 must be followed by a continuation byte, which 28 is not). An IMU
  // that isn't an object counts as absent, whereas a device_1 that isn't one is reported as
  // sin-device_1 with the IMU keys listed. Keys sort by byte value, hence B, _, a, aa.
  const Case cases[] = {
      {"[1,2]", false, "JSON inválido"},
      {"{", false, "JSON inválido"},
      {"", false, "JSON inválido"},
      {with_display("") + " x", false, "JSON inválido"},
      {with_display("") + " {}", false, "JSON inválido"},
      {with_display(","), false, "JSON inválido"},
      {with_display(R"(,"a":NaN)"), false, "JSON inválido"},
      {with_display(R"(,"a":1e400)"), false, "JSON inválido"},
      {with_display(R"(,"a":-1e400)"), false, "JSON inválido"},
      {with_display(R"(,"a":1)" + std::string(400, '0')), false, "JSON inválido"},
      {"/* c */" + with_display(""), false, "JSON inválido"},
      {with_display(",\"a\":\"\xC3\x28\""), false, "JSON inválido"},
      {nested127, true,
       "ok top=[deep,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL "
       "tempCurve:ausente | IMU:ausente"},
      {nested128, false, "JSON inválido"},
      {" \n\t" + with_display("") + " \r\n", true, ok_display},
      {"{}", false, "top=[] sin display.k_left_display | IMU:ausente"},
      {R"({"FSN":"x","IMU":{}})", false, "top=[FSN,IMU] sin display.k_left_display | IMU=[] sin-device_1"},
      {R"({"display":{}})", false, "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":[1]})", false, "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":{"k_left_display":{}}})", false, "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":{"k_left_display":[1,0,0,0]}})", false, "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":{"k_left_display":[1,0,0,0,"1000"]}})", false,
       "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":{"k_left_display":[null,0,0,0,1]}})", false,
       "top=[display] sin display.k_left_display | IMU:ausente"},
      {R"({"display":{"k_left_display":[1,0,0,0,true]},"IMU":{"device_1":{"gyro_bias":[1]}}})", false,
       "top=[IMU,display] sin display.k_left_display | device_1=[gyro_bias] gyro_bias=[1]"},
      {with_display(""), true, ok_display},
      {with_display(R"(,"IMU":{"device_2":{}})"), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "IMU=[device_2] sin-device_1"},
      {with_display(R"(,"IMU":{})"), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "IMU=[] sin-device_1"},
      {with_display(R"(,"IMU":[])"), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "IMU:ausente"},
      {with_display(R"(,"IMU":{"device_1":7,"b":1})"), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "IMU=[b,device_1] sin-device_1"},
      {with_device(""), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "device_1=[] gyro_bias=None"},
      {with_device(R"("gyro_bias":"x","B":1,"a":2,"aa":3,"_":4)"), true,
       "ok top=[IMU,display] gyroBias=NIL mountQ=NIL base_q_imu=NIL accel_q_gyro=NIL tempCurve:ausente | "
       "device_1=[B,_,a,aa,gyro_bias] gyro_bias=\"x\""},
  };
  // The failure message is cut to 80 characters because the nested and long-number documents would
  // otherwise flood the output.
  for (const auto& c : cases) {
    const auto [cal, summary] = parse_calibration(c.text, profile());
    EXPECT_EQ(cal.has_value(), c.record) << c.text.substr(0, 80);
    EXPECT_EQ(summary, c.summary) << c.text.substr(0, 80);
  }
}

// Trailing white space is legal JSON, so the padding changes nothing but the length and the limit
// alone decides the result. Both parsers accept exactly kMaxDocumentBytes and refuse one byte
// more; the calibration summary for that is the same as for malformed text.
TEST(Calibration, SizeLimit) {
  // Padded with white space to exactly 1 MiB, then one byte more.
  std::string text = with_display("");
  text.resize(vorta::config::kMaxDocumentBytes, ' ');
  EXPECT_TRUE(parse_calibration(text, profile()).calibration.has_value());
  std::string camera = R"({"c":{"device_1":{"fc":[1,2],"cc":[3,4],"resolution":[5,6]}}})";
  camera.resize(vorta::config::kMaxDocumentBytes, ' ');
  EXPECT_TRUE(parse_camera(camera, "c").has_value());
  camera.push_back(' ');
  EXPECT_FALSE(parse_camera(camera, "c").has_value());
  text.push_back(' ');
  const auto [cal, summary] = parse_calibration(text, profile());
  EXPECT_FALSE(cal.has_value());
  EXPECT_EQ(summary, "JSON inválido");
}

TEST(Calibration, Numbers) {
  // Integers are numbers (through the whole u64 and i64 ranges, larger ones as floats); quoted digits never.
  {
    const auto [cal, _] = parse_calibration(
        R"({"display":{"k_left_display":[18446744073709551615,0,0,0,-9223372036854775808]}})", profile());
    ASSERT_TRUE(cal);
    // The largest u64 has no exact double; both the parsed value and this literal round to 2^64,
    // so plain equality holds. The i64 minimum below is -2^63 and is exact.
    EXPECT_EQ(cal->fx, 18446744073709551615.0);
    EXPECT_EQ(cal->fy, -9223372036854775808.0);
  }
  {
    const auto [cal, _] =
        parse_calibration(R"({"display":{"k_left_display":[100000000000000000000000,0,0,0,-1e300]}})", profile());
    ASSERT_TRUE(cal);
    // 1e23 isn't exactly representable either, so equality here also requires the parser to round
    // to the same neighbouring double as the compiler.
    EXPECT_EQ(cal->fx, 1e23);
    EXPECT_EQ(cal->fy, -1e300);
  }
  // A key given twice keeps its last value.
  const auto [cal, _] = parse_calibration(
      R"({"display":{"k_left_display":[1,0,0,0,2],"k_left_display":[3,0,0,0,4]},"FSN":"a","FSN":"b"})", profile());
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->fx, 3);
  EXPECT_EQ(cal->fy, 4);
  EXPECT_EQ(cal->fsn, "b");
}

TEST(Calibration, GyroBiasAndQuaternions) {
  struct Case {
    std::string members;
    std::optional<std::array<double, 3>> bias;
    // Kept apart from `bias` because the summary rounds to four decimals while the record keeps
    // the full value.
    std::string g;  // as the summary writes it
    std::optional<Quat> base_q;
  };
  // A bias needs numbers in its first three places and a quaternion in its first four; surplus
  // elements are ignored, and a short or mixed array leaves the field empty without refusing the
  // record. In the text, 0.00005 rounds up to 0.0001 and -0.00004 becomes -0.0000, keeping its
  // sign. The quaternion [0.1,0.2,0.3,0.9,5] is stored as {0.9,0.1,0.2,0.3}.
  const Case cases[] = {
      {R"("gyro_bias":[0.1,0.2])", std::nullopt, "NIL", std::nullopt},
      {R"("gyro_bias":[0.1,"0.1",0.2])", std::nullopt, "NIL", std::nullopt},
      {R"("gyro_bias":{"x":1})", std::nullopt, "NIL", std::nullopt},
      {R"("gyro_bias":[0.00005,-0.00005,-3,9])", std::array<double, 3>{0.00005, -0.00005, -3},
       "[0.0001,-0.0001,-3.0000]", std::nullopt},
      {R"("gyro_bias":[1000,0,-0.00004])", std::array<double, 3>{1000, 0, -0.00004}, "[1000.0000,0.0000,-0.0000]",
       std::nullopt},
      {R"("base_q_imu":[0,0,0,1])", std::nullopt, "NIL", Quat{1, 0, 0, 0}},
      {R"("base_q_imu":[0.1,0.2,0.3,0.9,5])", std::nullopt, "NIL", Quat{0.9f, 0.1f, 0.2f, 0.3f}},
      {R"("base_q_imu":[0,0,1])", std::nullopt, "NIL", std::nullopt},
      {R"("base_q_imu":[0,0,null,1])", std::nullopt, "NIL", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [cal, summary] = parse_calibration(with_device(c.members), profile());
    ASSERT_TRUE(cal) << c.members;
    EXPECT_EQ(cal->gyro_bias, c.bias) << c.members;
    EXPECT_EQ(cal->base_q_imu, c.base_q) << c.members;
    // The spaces on both sides make the search match a complete field, so a value that merely
    // starts the same way doesn't pass.
    EXPECT_NE(summary.find(" gyroBias=" + c.g + " "), std::string::npos) << summary;
    EXPECT_NE(summary.find(std::string(" base_q_imu=") + (c.base_q ? "ok" : "NIL") + " "), std::string::npos)
        << summary;
  }
  // The mount comes from the display object, the other rotation from the IMU device object.
  const auto [cal, summary] = parse_calibration(
      R"({"display":{"k_left_display":[1,0,0,0,2],"target_q_left_display":[0,0,0,1],"accel_q_gyro":[0,0,0,1]}})",
      profile());
  ASSERT_TRUE(cal);
  EXPECT_EQ(cal->mount_q, (Quat{1, 0, 0, 0}));
  // An accel_q_gyro placed in the display object is ignored, so the field stays empty although the
  // value itself is well formed.
  EXPECT_FALSE(cal->accel_q_gyro);
  EXPECT_NE(summary.find(" mountQ=ok base_q_imu=NIL accel_q_gyro=NIL "), std::string::npos) << summary;
}

TEST(Calibration, TemperatureCurve) {
  // `status` holds accepted entries over total entries, then the keys of the first array element,
  // or noObj if that element is missing or isn't an object.
  struct Case {
    std::string curve;
    std::string status;
    std::vector<std::array<double, 4>> points;  // empty: absent
  };
  // An entry counts if temp is a number and bias has three numbers. In the second case the quoted
  // temp, the short bias, the missing temp and the bare 5 all drop out, leaving 1/5. In the third,
  // -0.0 comes after 0.0 in the document but sorts before it, so the order isn't that of a plain
  // less-than, which treats the two as equal.
  const Case cases[] = {
      {R"({"temp":40,"bias":[4,0,0]},{"temp":20,"bias":[1,0,0]},{"temp":20,"bias":[2,0,0]},{"temp":30,"bias":[3,0,0]})",
       "tempCurve:4/4pts keys=[bias,temp]",
       {{20, 1, 0, 0}, {20, 2, 0, 0}, {30, 3, 0, 0}, {40, 4, 0, 0}}},
      {R"({"temp":"25","bias":[1,0,0]},{"temp":25,"bias":[1,2,3]},{"temp":26,"bias":[1,2]},{"bias":[1,2,3]},5)",
       "tempCurve:1/5pts keys=[bias,temp]",
       {{25, 1, 2, 3}}},
      {R"({"temp":0.0,"bias":[1,0,0]},{"temp":-0.0,"bias":[2,0,0]},{"temp":-1,"bias":[3,0,0]})",
       "tempCurve:3/3pts keys=[bias,temp]",
       {{-1, 3, 0, 0}, {-0.0, 2, 0, 0}, {0.0, 1, 0, 0}}},
      {R"(7,{"temp":1,"bias":[1,0,0]})", "tempCurve:1/2pts keys=[noObj]", {{1, 1, 0, 0}}},
      {R"({"x":1},{"temp":1})", "tempCurve:0/2pts keys=[x]", {}},
      {"", "tempCurve:0/0pts keys=[noObj]", {}},
  };
  for (const auto& c : cases) {
    const auto [cal, summary] = parse_calibration(with_device(R"("gyro_bias_temp_data":[)" + c.curve + "]"), profile());
    ASSERT_TRUE(cal) << c.curve;
    EXPECT_NE(summary.find(" " + c.status + " | "), std::string::npos) << summary;
    // With no usable point the curve is absent, not an empty vector, even though the summary still
    // reports a count such as 0/2pts.
    if (c.points.empty()) {
      EXPECT_FALSE(cal->temp_curve) << c.curve;
    } else {
      ASSERT_TRUE(cal->temp_curve) << c.curve;
      ASSERT_EQ(cal->temp_curve->size(), c.points.size()) << c.curve;
      for (std::size_t i = 0; i < c.points.size(); ++i) {
        EXPECT_EQ((*cal->temp_curve)[i], c.points[i]) << c.curve << " point " << i;
        // Equality treats 0.0 and -0.0 as the same, so the sign of the temperature needs its own
        // check.
        EXPECT_EQ(std::signbit((*cal->temp_curve)[i][0]), std::signbit(c.points[i][0])) << c.curve << " point " << i;
      }
    }
  }
  // Many equal temperatures: still in document order within each temperature.
  {
    std::string curve;
    // The temperatures cycle 0, 1, 2, giving 20 points each, and the first bias component records
    // the position in the document. Sixty points matter because an unstable sort can happen to
    // keep the order of a short list.
    for (int i = 0; i < 60; ++i) {
      curve += std::string(i ? "," : "") + R"({"temp":)" + std::to_string((7 * i) % 3) + R"(,"bias":[)" +
               std::to_string(i) + ",0,0]}";
    }
    const auto [cal, _] = parse_calibration(with_device(R"("gyro_bias_temp_data":[)" + curve + "]"), profile());
    ASSERT_TRUE(cal && cal->temp_curve);
    ASSERT_EQ(cal->temp_curve->size(), 60u);
    for (std::size_t i = 1; i < 60; ++i) {
      const auto& a = (*cal->temp_curve)[i - 1];
      const auto& b = (*cal->temp_curve)[i];
      // Either the temperature rises, or it is equal and the recorded position rises; the second
      // half is what fails if the sort stops being stable.
      EXPECT_TRUE(a[0] < b[0] || (a[0] == b[0] && a[1] < b[1])) << i;
    }
  }
  // Not an array: absent, the status stays.
  const auto [cal, summary] = parse_calibration(with_device(R"("gyro_bias_temp_data":{"temp":1})"), profile());
  ASSERT_TRUE(cal);
  EXPECT_FALSE(cal->temp_curve);
  EXPECT_NE(summary.find(" tempCurve:ausente | "), std::string::npos);
}

TEST(Calibration, SerialNumber) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"("  AB12 \n")", "AB12"}, {R"("\u3000\u00a0AB 12\u2028")", "AB 12"},
      {R"("   ")", std::nullopt}, {R"("")", std::nullopt},
      {"1234", std::nullopt},     {R"(["AB12"])", std::nullopt},
  };
  for (const auto& [fsn, want] : cases) {
    const auto [cal, _] = parse_calibration(with_display(R"(,"FSN":)" + fsn), profile());
    ASSERT_TRUE(cal) << fsn;
    EXPECT_EQ(cal->fsn, want) << fsn;
  }
}

// ipd is the distance between the two display positions, here along x: 0.0315 and -0.0315 give
// 0.063. Results of 0.04 and 0.08 are kept, 0.02 and 0.1 are dropped as out of range. Both
// positions need three numbers, even where y and z are zero. In the last case the difference of
// 2e308 exceeds a double, and the field is left empty.
TEST(Calibration, TargetDistance) {
  const std::tuple<std::string, std::string, std::optional<double>> cases[] = {
      {"[0.0315,0,0]", "[-0.0315,0,0]", 0.063},
      {"[0.02,0,0]", "[-0.02,0,0]", 0.04},
      {"[0.04,0,0]", "[-0.04,0,0]", 0.08},
      {"[0.05,0,0]", "[-0.05,0,0]", std::nullopt},
      {"[0.01,0,0]", "[-0.01,0,0]", std::nullopt},
      {"[0.02,0]", "[-0.02,0,0]", std::nullopt},
      {"[0.02,0,0]", "[-0.02,0,\"0\"]", std::nullopt},
      {"[1e308,0,0]", "[-1e308,0,0]", std::nullopt},
  };
  for (const auto& [l, r, want] : cases) {
    const std::string display = R"({"display":{"k_left_display":[1,0,0,0,2],"target_p_left_display":)" + l +
                                R"(,"target_p_right_display":)" + r + "}}";
    const auto [cal, _] = parse_calibration(display, profile());
    ASSERT_TRUE(cal) << l << r;
    // An implausible distance clears just this field; the assertion before it shows the record is
    // still there.
    EXPECT_EQ(cal->ipd, want) << l << " " << r;
  }
}

TEST(Camera, DeviceEntryAndFields) {
  const std::string good = R"({"fc":[1,2],"cc":[3,4],"resolution":[640,480]})";
  const std::string other = R"({"fc":[9,9],"cc":[9,9],"resolution":[9,9]})";
  // The empty last initializer leaves all five kc values at zero, which is also what a camera
  // without a usable kc should produce.
  const Camera base_cam{{1, 2}, {3, 4}, {640, 480}, {}};
  struct Case {
    std::string camera;  // the camera object's members
    // Empty when the camera as a whole must be refused.
    std::optional<Camera> want;
  };
  const auto with_kc = [&](std::array<double, 5> kc) {
    Camera c = base_cam;
    c.kc = kc;
    return c;
  };
  // Among keys starting with device_, the picks follow byte order: device_10 wins over device_2,
  // and a bare device_ over device_0. The choice is final, so a broken device_1 refuses the camera
  // even with a good device_2 beside it. fc, cc and resolution are required and need two leading
  // numbers each. kc is lenient: missing or non-numeric places become 0 and a sixth value is
  // ignored, so [1,"2",null,4,5,6] gives {1,0,0,4,5}.
  const Case cases[] = {
      {R"("device_2":)" + other + R"(,"device_1":)" + good, base_cam},
      {R"("device_2":)" + other + R"(,"device_10":)" + good, base_cam},
      {R"("device":)" + other + R"(,"device_3":)" + good, base_cam},
      {R"("device_":)" + good + R"(,"device_0":)" + other, base_cam},
      {R"("device_1":[1],"device_2":)" + good, std::nullopt},
      {R"("device_1":{},"device_2":)" + good, std::nullopt},
      {R"("Device_1":)" + good, std::nullopt},
      {R"("device_1":{"fc":[1,2],"cc":[3,4],"resolution":[640,480],"kc":[0.1,-0.2]})", with_kc({0.1, -0.2, 0, 0, 0})},
      {R"("device_1":{"fc":[1,2],"cc":[3,4],"resolution":[640,480],"kc":[1,"2",null,4,5,6]})",
       with_kc({1, 0, 0, 4, 5})},
      {R"("device_1":{"fc":[1,2],"cc":[3,4],"resolution":[640,480],"kc":7})", base_cam},
      {R"("device_1":{"fc":[1,2,5],"cc":[3,4],"resolution":[640,480]})", base_cam},
      {R"("device_1":{"fc":[1,2],"cc":[3,4]})", std::nullopt},
      {R"("device_1":{"fc":[1],"cc":[3,4],"resolution":[640,480]})", std::nullopt},
      {R"("device_1":{"fc":[1,2],"cc":[3,"4"],"resolution":[640,480]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_camera(R"({"RGB_camera":{)" + c.camera + "}}", "RGB_camera"), c.want) << c.camera;
  }
  // These fail before any field is read: no valid object, no camera under the requested name, no
  // device entry in it, or extra text after the closing brace.
  const std::string refused[] = {"",
                                 "[]",
                                 "{}",
                                 R"({"RGB_camera":{}})",
                                 R"({"RGB_camera":[1]})",
                                 R"({"other":{"device_1":)" + good + "}}",
                                 R"({"RGB_camera":{"device_1":)" + good + "}} 1"};
  for (const auto& text : refused) EXPECT_FALSE(parse_camera(text, "RGB_camera")) << text;
}

}  // namespace
