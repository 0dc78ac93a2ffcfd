/*
 * Clock arithmetic for a bounded wait: the caller fixes one deadline, then asks before each read
 * how much of it is left.
 */
#include "vorta/hid/session.hpp"

#include <limits>

namespace vorta::hid::session {

uint64_t deadline_after(uint64_t now_ns, std::chrono::nanoseconds timeout) {
  const auto t = timeout.count();
  if (t <= 0) return now_ns;
  const auto add = static_cast<uint64_t>(t);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Testing against the room left avoids the wrap of now_ns + add, which would yield a deadline
  // already past.
  return add > max - now_ns ? max : now_ns + add;
}

std::chrono::nanoseconds remaining(uint64_t deadline_ns, uint64_t now_ns) {
  if (now_ns >= deadline_ns) return std::chrono::nanoseconds(0);
  const uint64_t left = deadline_ns - now_ns;
  const auto max = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(left > max ? max : left));
}

}  // namespace vorta::hid::session
