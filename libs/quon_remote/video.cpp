#include "quon_remote/video.hpp"

#include "base/bytes.hpp"

namespace quon_remote::video {

std::vector<uint8_t> encode_message(const StreamHead& head, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(4 + 64 + payload.size());  // a head with a few rectangles, then the payload without regrowing
  out.resize(4);
  serial::Writer(out).put(head);
  out.insert(out.end(), payload.begin(), payload.end());
  base::store_le<uint32_t>(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

}  // namespace quon_remote::video
