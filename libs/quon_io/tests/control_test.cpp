/*
 * Runs `fetch_calibration` against glasses played on loopback, whose control service wraps JSON
 * text in a payload and a reply frame. A successful fetch yields a calibration result with a
 * summary plus an optional camera record, and either record may be absent. Failures come back as a
 * `FetchError` whose kind separates a reply with unacceptable content (`Message`) from a broken or
 * refused connection (`Io`). A host that is not an address literal ends the process instead.
 */
#include "quon_io/control.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"

namespace {

using namespace std::chrono_literals;
using quon_io::control::fetch_calibration;
using quon_io::control::FetchError;
using quon_io::testing::answer_requests;
using quon_io::testing::Bytes;
using quon_io::testing::FakeNetGlasses;
using quon_io::testing::Peer;
using quon_io::testing::reply_frame;
using quon_io::testing::text_payload;

// An unreadable fixture aborts the whole test program, so no test goes on with empty text.
std::string control_fixture(const char* name) {
  auto text = base::read_file(std::filesystem::path(QUON_FIXTURES) / name);
  if (!text) std::abort();
  return *text;
}

// The glasses' control service answering every request with `reply`, keeping the requests it got.
struct Service {
  FakeNetGlasses glasses;
  std::mutex mu;
  std::vector<Bytes> requests;

  explicit Service(Bytes reply) {
    // `reply` is copied into the handler because the constructor's argument is gone by the time
    // requests arrive. Keeping `this` works because the mutex member stops a `Service` from being
    // copied or moved.
    glasses.control.set_handler(answer_requests([this, reply](const Bytes& r) -> std::optional<Bytes> {
      std::lock_guard lock(mu);
      requests.push_back(r);
      return reply;
    }));
  }

  auto fetch() {
    const auto p = glasses.profile();
    return fetch_calibration(p.host, p.control_port, p.property_ids[2], p);
  }
};

TEST(FetchCalibration, SendsTheReadRequestAndParsesBothRecords) {
  Service s(reply_frame(text_payload(control_fixture("net_calibration.json"))));
  const auto got = s.fetch();
  ASSERT_TRUE(got) << got.error().error.message;
  ASSERT_TRUE(got->calibration.calibration) << got->calibration.summary;
  EXPECT_EQ(got->calibration.calibration->fx, 1180.5);
  EXPECT_EQ(got->calibration.calibration->fy, 1182.75);
  EXPECT_EQ(got->calibration.calibration->fsn, "QX-77:ab");
  ASSERT_TRUE(got->camera);
  EXPECT_EQ(got->camera->fc, (std::array<double, 2>{812.5, 811.75}));
  std::lock_guard lock(s.mu);
  // The first two bytes are the property id, 0x271F or 10015, and the next four are the length, 6,
  // which counts the six bytes that follow.
  EXPECT_EQ(s.requests, (std::vector<Bytes>{{0x27, 0x1F, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x01, 0x18, 0x00}}));
}

// Valid JSON without the records still counts as a successful fetch: both records are empty, and
// the summary has text in place of the calibration.
TEST(FetchCalibration, MissingRecordsAreNoFailure) {
  Service s(reply_frame(text_payload(R"({"FSN": "X1"})")));
  const auto got = s.fetch();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->calibration.calibration);
  EXPECT_FALSE(got->calibration.summary.empty());
  EXPECT_FALSE(got->camera);
}

TEST(FetchCalibration, LengthLimitsAndPayloadMessages) {
  // A text payload of exactly 1,048,572 bytes: 22, 3-byte length, 12, 3-byte length and the text.
  std::string big = control_fixture("net_calibration.json");
  // The wrapping adds 1 + 3 + 1 + 3 = 8 bytes to these 1,048,564, and the frame length counts four
  // more, giving 1,048,576, the largest accepted. JSON allows trailing spaces, so the padded text
  // still parses.
  big.resize(1'048'564, ' ');
  const Bytes big_payload = text_payload(big);
  ASSERT_EQ(big_payload.size(), 1'048'572u);

  // The oversized lengths come with no body at all. They must be refused from the head alone,
  // since waiting for the body would end as a closed connection and give an `Io` error instead of
  // a message.
  const struct {
    const char* name;
    Bytes reply;
    std::optional<std::string> message;  // none: success
  } cases[] = {
      {"length 4", reply_frame(4, Bytes{}), "length fuera de rango: 4"},
      {"length 5, a payload without a text", reply_frame(Bytes{0x08}), "payload no-string (1B)"},
      {"a number, not a text", reply_frame(Bytes{0x22, 0x02, 0x10, 0x07}), "payload no-string (4B)"},
      {"length 1,048,577", reply_frame(1'048'577, Bytes{}), "length fuera de rango: 1048577"},
      {"length 4,294,967,295", reply_frame(0xFFFF'FFFF, Bytes{}), "length fuera de rango: 4294967295"},
      {"length 1,048,576", reply_frame(big_payload), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.reply);
    const auto got = s.fetch();
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (FetchError{FetchError::Kind::Message, {base::ErrorKind::Invalid, *c.message}}));
    } else {
      ASSERT_TRUE(got) << got.error().error.message;
      ASSERT_TRUE(got->calibration.calibration);
      EXPECT_EQ(got->calibration.calibration->fx, 1180.5);
    }
  }
}

TEST(FetchCalibration, ConnectionFailuresAreIoErrors) {
  const struct {
    const char* name;
    std::function<void(Peer&)> handler;
    base::ErrorKind kind;
  } cases[] = {
      {"closed after the request", [](Peer& p) { p.read_exact(12); }, base::ErrorKind::Closed},
      {"body cut short",
       [](Peer& p) {
         // The request is read in full so that the close is an orderly end of stream, reported as
         // `Closed`, and not a reset.
         p.read_exact(12);
         // A length of 100 announces 96 body bytes, but only 20 follow.
         p.write(reply_frame(100, Bytes(20, 0x22)));
       },
       base::ErrorKind::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetGlasses glasses;
    glasses.control.set_handler(c.handler);
    const auto p = glasses.profile();
    const auto got = fetch_calibration(p.host, p.control_port, p.property_ids[2], p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchError::Kind::Io);
    EXPECT_EQ(got.error().error.kind, c.kind);
  }

  quon_io::testing::LoopbackService down(false);
  const auto p = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  const auto refused = fetch_calibration("127.0.0.1", down.port(), 10015, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FetchError::Kind::Io);
  // This is the system's own text for a refused connection, passed on unchanged.
  EXPECT_EQ(refused.error().error.message, "Connection refused");
}

TEST(FetchCalibrationDeathTest, AHostThatIsNoLiteralIsAProgrammingError) {
  // The threadsafe style runs the test binary afresh for the child process, so the death check
  // does not depend on a fork taken while other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto p = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  EXPECT_DEATH((void)fetch_calibration("glasses.local", 52999, 10015, p), "dirección de control inválida");
}

}  // namespace
