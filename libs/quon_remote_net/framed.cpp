#include "quon_remote_net/framed.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/bytes.hpp"
#include "quon_remote/wire.hpp"

namespace quon_remote_net::framed {

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::TooLarge: return quon_remote::wire::WireError::too_large(len).to_string();
    case Kind::Torn: return fmt::format("el flujo terminó dentro de un mensaje ({} de {} B)", got, len);
    case Kind::Stream: return text;
  }
  return text;
}

std::expected<std::optional<uint32_t>, FrameError> frame_len(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return std::nullopt;
  if (prefix.size() < LEN_BYTES) return std::unexpected(FrameError::torn(prefix.size(), LEN_BYTES));
  const auto len = base::load_le<uint32_t>(prefix.data());
  if (len > MAX_FRAME) return std::unexpected(FrameError::too_large(len));
  return len;
}

uint64_t mono_us() {
  using std::chrono::steady_clock;
  static const steady_clock::time_point epoch = steady_clock::now();  // initialised once, thread-safely
  const steady_clock::time_point now = steady_clock::now();
  if (now < epoch) return 0;
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count());
  return ns / 1'000'000'000 * 1'000'000 + ns % 1'000'000'000 / 1'000;
}

}  // namespace quon_remote_net::framed
