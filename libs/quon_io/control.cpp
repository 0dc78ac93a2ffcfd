/*
 * Carries out one blocking exchange on a fresh TCP connection and turns the reply's text into
 * records. Socket failures leave through io() and unacceptable replies through message(), so a
 * caller can tell a broken link from a bad answer. The read time-out is set before the first read,
 * and the 6-byte head is read on its own because its length sizes the buffer for the rest.
 */
#include "quon_io/control.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "quon_io/tcp.hpp"
#include "vorta/wire.hpp"

namespace quon_io::control {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kReadTimeout = 8s;
constexpr uint32_t kRequestId = 1;

std::unexpected<FetchError> io(base::Error e) {
  return std::unexpected(FetchError{FetchError::Kind::Io, std::move(e)});
}

std::unexpected<FetchError> message(std::string text) {
  return std::unexpected(FetchError{FetchError::Kind::Message, base::Error{base::ErrorKind::Invalid, std::move(text)}});
}

}  // namespace

std::expected<Fetched, FetchError> fetch_calibration(std::string_view host, uint16_t port, uint16_t property,
                                                     const vorta::profiles::Profile& profile) {
  const auto address = tcp::service_address(host, port);
  if (!address) base::fatal("dirección de control inválida");
  auto stream = tcp::Stream::connect(*address, kConnectTimeout);
  if (!stream) return io(stream.error());
  if (auto r = stream->set_read_timeout(kReadTimeout); !r) return io(r.error());

  const auto frame = vorta::wire::read_frame(property, kRequestId);
  if (auto r = stream->write_all(frame); !r) return io(r.error());

  std::array<uint8_t, 6> head{};
  if (auto r = stream->read_exact(head); !r) return io(r.error());
  const uint32_t n = base::load_be<uint32_t>(head.data() + 2);
  // Checked before the buffer is allocated, since a corrupt head could ask for almost 4 GiB. Four
  // bytes of n precede the payload, so n = 5 gives a payload of one byte, while n = 4 would give
  // none.
  if (n < 5 || n > kMaxCalibrationLength) return message(fmt::format("length fuera de rango: {}", n));
  std::vector<uint8_t> reply(n);
  if (auto r = stream->read_exact(reply); !r) return io(r.error());
  stream->close();

  const auto payload = std::span<const uint8_t>(reply).subspan(4);
  const auto text = vorta::wire::parse_string(payload);
  if (!text) return message(fmt::format("payload no-string ({}B)", payload.size()));
  Fetched out;
  out.camera = vorta::config::parse_camera(*text, "RGB_camera");
  out.calibration = vorta::config::parse_calibration(*text, profile);
  return out;
}

}  // namespace quon_io::control
