#pragma once
// The phones that have paired with this desktop, kept in "phones.json". A phone is known by the SHA-256
// fingerprint of its client certificate, as 64 lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quon_remote_net::trust {

struct Peer {
  std::string fp;                  // the fingerprint as lower-case hex: the key of the store
  std::string name;                // the phone's name from its last hello
  std::vector<std::string> addrs;  // newest first
  std::string os;                  // empty when not given
  uint64_t last_seen = 0;          // seconds since 1970 of the last pairing or display session

  friend bool operator==(const Peer&, const Peer&) = default;
};

// The most bytes "phones.json" may hold; a larger file is no list of ours and goes aside.
inline constexpr size_t TRUST_FILE_MAX_BYTES = size_t(1) << 20;

struct TrustStore {
  std::filesystem::path path;  // where the store was loaded from and is saved to
  std::vector<Peer> peers;     // in file order; new phones are appended
  bool may_save = true;        // false: the file could not be read, or a damaged one not set aside; save() refuses then

  // Never fails: a missing, unreadable or malformed file gives a store with no peers. A malformed file is first
  // moved aside to "phones.json.bad" (or ".bad.1" ..., never over an older copy) with a warning; when that move
  // fails, or the file could not be read at all (it then stays in place), the store comes back with `may_save`
  // false.
  static TrustStore load(const std::filesystem::path& path);

  // Writes the file pretty-printed through a temporary file of its own in the same directory, renamed over
  // `path`, so overlapping saves never publish a mixed file. The store in memory is not changed. Refused (kind
  // Io) while `may_save` is false.
  base::Result<void> save() const;

  // Refreshes the phone with this fingerprint (new name, `now` as its time, os only when given, the given
  // addresses ahead of the earlier ones, at most 12) or appends it. `now` is in seconds since 1970 (see
  // base::unix_seconds). Memory only.
  void upsert(std::span<const uint8_t, 32> fingerprint, std::string_view name, std::string_view os,
              std::span<const std::string> addrs, uint64_t now);

  // Removes every peer with this fingerprint; true when the list got shorter. Memory only.
  bool remove(std::span<const uint8_t, 32> fingerprint);
};

// Lower-case hex, two digits per byte; empty for no bytes.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace quon_remote_net::trust
