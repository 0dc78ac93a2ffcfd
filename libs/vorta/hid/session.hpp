#pragma once
// The request-and-reply step with the glasses' microcontroller: write one packet, then read reports until one
// answers it or the deadline passes. Works over any HID transport that meets `HidPort`; the caller gives the
// clock that measures the deadline.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "vorta/hid.hpp"

namespace vorta::hid::session {

// The HID transport: `read` fills the buffer with one report and answers its length, 0 when nothing arrived
// within the time-out, or an I/O error; `write` hands one packet to the device and answers whether it took it.
template <class P>
concept HidPort = requires(P& port, std::span<uint8_t> buffer, std::chrono::nanoseconds timeout,
                           std::span<const uint8_t> bytes) {
  { port.read(buffer, timeout) } -> std::same_as<base::Result<size_t>>;
  { port.write(bytes) } -> std::same_as<bool>;
};

inline constexpr size_t kReplyBytes = 64;

// `now_ns` + `timeout`, saturating; a negative time-out counts as zero.
uint64_t deadline_after(uint64_t now_ns, std::chrono::nanoseconds timeout);

// The time left before `deadline_ns`; zero once it has passed.
std::chrono::nanoseconds remaining(uint64_t deadline_ns, uint64_t now_ns);

// Writes `request`, then reads replies into `buffer` until mcu_reply_matches(family, request, reply) holds and
// answers a copy of that reply. None when the write is refused, a read fails or reads nothing, or the time-out
// passes. Reports that do not match are dropped; the only allocation is the answer.
template <HidPort P>
std::optional<Packet> exchange(P& port, std::span<uint8_t, kReplyBytes> buffer, HidFamily family,
                               std::span<const uint8_t> request, std::chrono::nanoseconds timeout, base::Clock& clock) {
  if (!port.write(request)) return std::nullopt;
  const uint64_t deadline = deadline_after(clock.now_ns(), timeout);
  for (;;) {
    const auto left = remaining(deadline, clock.now_ns());
    if (left.count() == 0) return std::nullopt;
    const base::Result<size_t> got = port.read(buffer, left);
    if (!got || *got == 0) return std::nullopt;
    const auto reply = std::span<const uint8_t>(buffer.data(), *got < buffer.size() ? *got : buffer.size());
    if (mcu_reply_matches(family, request, reply)) return Packet(reply.begin(), reply.end());
  }
}

}  // namespace vorta::hid::session
