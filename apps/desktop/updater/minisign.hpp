#pragma once
// minisign public keys and signatures, as base64 of their files, and the check of a package against them.
//
// Public-key file: an "untrusted comment:" line, then base64 of "Ed" + the 8-byte key id + the Ed25519 key.
// Signature file: an "untrusted comment:" line; base64 of the algorithm ("ED": over the BLAKE2b-512 of the
// content; "Ed": over the content itself) + the key id + the 64-byte signature; a "trusted comment: " line; base64
// of the global signature, over the signature followed by the trusted comment's text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quon_app_lib::updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// `text`: base64 (with padding) of the whole public-key file.
base::Result<PublicKey> parse_public_key(std::string_view text);
// `text`: base64 (with padding) of the whole signature file.
base::Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over `content` and the global signature. Any mismatch is an error.
base::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view content);

// The key id as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace quon_app_lib::updater::minisign
