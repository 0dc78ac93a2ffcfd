/*
 * Decodes minisign public keys and signatures from base64 text and checks content against them
 * with libsodium. The two parsers share one path: decode the outer base64, split the file into
 * lines, decode the inner base64, check its exact length, then copy fixed slices into arrays. They
 * judge the form alone; whether a signature matches a key and some content is decided by verify,
 * which takes the parsed values. Faults are returned as errors, except a failed start of
 * libsodium, which is fatal.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/fatal.hpp"

namespace quon_app_lib::updater::minisign {
namespace {

// call_once lets several threads enter verify at the same time and still initialises libsodium a
// single time.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) base::fatal("libsodium could not be initialised");
  });
}

// Strict base64 with padding; none for anything else.
std::optional<std::string> from_base64(std::string_view text) {
  // Four characters carry three bytes, and the 3 extra bytes leave room for a remainder: 56
  // characters get a buffer of 45 bytes for at most 42 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or newline inside the text stops the decoder. Because an
  // end pointer is passed, the decoder can report success after stopping early; comparing it with
  // the end of the text catches trailing data.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a file: split at "\n", a final "\r" dropped, a last empty line (after the final newline) left out.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

base::Result<PublicKey> key_fault(std::string_view what) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("la clave pública no es una clave minisign: {}", what));
}
base::Result<Signature> signature_fault(std::string_view what) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("la firma no es una firma minisign: {}", what));
}

// Reads N bytes without a check, so callers must have compared the decoded size first.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(bytes[i]);
}

}  // namespace

// The id is stored with its lowest byte first, so the bytes are printed from last to first. The
// test and decrement in one step let the unsigned index finish at 0 without wrapping.
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
  auto file = from_base64(text);
  if (!file) return key_fault("no es base64");
  auto lines = lines_of(*file);
  if (lines.size() != 2) return key_fault("se esperaban dos líneas");
  if (!lines[0].starts_with(kUntrusted)) return key_fault("falta el comentario");
  auto raw = from_base64(lines[1]);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The slices below depend on
  // this exact size.
  if (!raw || raw->size() != 2 + 8 + 32) return key_fault("la línea de la clave no es válida");
  if (raw->substr(0, 2) != "Ed") return key_fault("algoritmo desconocido");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
  auto file = from_base64(text);
  if (!file) return signature_fault("no es base64");
  auto lines = lines_of(*file);
  if (lines.size() != 4) return signature_fault("se esperaban cuatro líneas");
  if (!lines[0].starts_with(kUntrusted)) return signature_fault("falta el comentario");
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return signature_fault("la línea de la firma no es válida");
  Signature sig;
  // The two letters differ in case alone, and they decide whether verify hashes the content first.
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg == "Ed") {
    sig.prehashed = false;
  } else {
    return signature_fault("algoritmo desconocido");
  }
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return signature_fault("falta el comentario de confianza");
  // Kept byte for byte, without prefix or line end, because the global signature covers exactly
  // this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return signature_fault("la firma global no es válida");
  copy_to(sig.global_signature, *global);
  return sig;
}

base::Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view content) {
  sodium_ready();
  // Comparing ids first gives an error that names both keys, instead of a bare mismatch. The id
  // proves nothing by itself; the signature checks below do.
  if (signature.key_id != key.key_id) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("la firma es de otra clave ({}), no de la configurada ({})",
                                                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(content.data());
  unsigned long long message_len = content.size();
  if (signature.prehashed) {
    // Without a key and at the largest digest size, 64 bytes, this is plain BLAKE2b-512. From here
    // on the digest takes the place of the content as the signed message.
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_len, key.key.data()) != 0) {
    return base::fail(base::ErrorKind::Invalid, "la firma no corresponde al paquete");
  }
  // The second signature covers the 64 bytes of the first followed by the comment, which ties the
  // comment to this package: changing either one makes the check fail.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return base::fail(base::ErrorKind::Invalid, "la firma global no corresponde al comentario de confianza");
  }
  return {};
}

}  // namespace quon_app_lib::updater::minisign
