/*
 * Keeps the list of paired phones in memory and moves it to and from a JSON file. load reads the
 * file strictly: one malformed peer refuses the whole document, which is then set aside, and the
 * store starts empty. upsert and remove change only the list in memory, so a caller has to call
 * save afterwards to keep the change. may_save, set by load, carries the outcome of a bad read
 * over to save, so that an empty store can't replace a file that is still in place.
 */
#include "quon_remote_net/trust.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"

namespace quon_remote_net::trust {
namespace {

using base::Json;

constexpr size_t kMaxAddrsOnUpdate = 12;

std::optional<uint64_t> read_unsigned(const Json& v, uint64_t max) {
  uint64_t n = 0;
  // Unsigned values are read first, because those above the int64_t maximum don't fit the signed
  // branch. That branch takes non-negative numbers stored as signed; -1, 3.0 and "3" are all
  // refused.
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::vector<std::string>> read_strings(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    // One item that is not a string refuses the whole array, so no address is dropped silently.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// A peer as an object (absent optional members take their defaults) or as five values in the written order.
std::optional<Peer> read_peer(const Json& v) {
  Peer p;
  if (v.is_object()) {
    auto fp = v.find("fp");
    auto name = v.find("name");
    if (fp == v.end() || name == v.end()) return std::nullopt;
    auto fp_text = read_string(*fp);
    auto name_text = read_string(*name);
    if (!fp_text || !name_text) return std::nullopt;
    p.fp = std::move(*fp_text);
    p.name = std::move(*name_text);
    // Only an absent member gets its default. One that is present with the wrong type, null
    // included, refuses the peer.
    if (auto it = v.find("addrs"); it != v.end()) {
      auto addrs = read_strings(*it);
      if (!addrs) return std::nullopt;
      p.addrs = std::move(*addrs);
    }
    if (auto it = v.find("os"); it != v.end()) {
      auto os = read_string(*it);
      if (!os) return std::nullopt;
      p.os = std::move(*os);
    }
    if (auto it = v.find("last_seen"); it != v.end()) {
      auto seen = read_unsigned(*it, std::numeric_limits<uint64_t>::max());
      if (!seen) return std::nullopt;
      p.last_seen = *seen;
    }
    return p;
  }
  if (v.is_array() && v.size() == 5) {
    auto fp = read_string(v[0]);
    auto name = read_string(v[1]);
    auto addrs = read_strings(v[2]);
    auto os = read_string(v[3]);
    auto seen = read_unsigned(v[4], std::numeric_limits<uint64_t>::max());
    if (!fp || !name || !addrs || !os || !seen) return std::nullopt;
    return Peer{std::move(*fp), std::move(*name), std::move(*addrs), std::move(*os), *seen};
  }
  return std::nullopt;
}

// The version (checked for range, then ignored) and the peers, from the object or its two-value form.
std::optional<std::vector<Peer>> read_document(const Json& doc) {
  const Json* version = nullptr;
  const Json* peers = nullptr;
  if (doc.is_object()) {
    auto v = doc.find("version");
    auto p = doc.find("peers");
    if (v == doc.end() || p == doc.end()) return std::nullopt;
    version = &*v;
    peers = &*p;
  } else if (doc.is_array() && doc.size() == 2) {
    version = &doc[0];
    peers = &doc[1];
  } else {
    return std::nullopt;
  }
  // Version 7 passes like version 1, but 4294967296 is above the uint32_t maximum and refuses the
  // document.
  if (!read_unsigned(*version, std::numeric_limits<uint32_t>::max()) || !peers->is_array()) return std::nullopt;
  std::vector<Peer> out;
  out.reserve(peers->size());
  for (const auto& item : *peers) {
    auto peer = read_peer(item);
    if (!peer) return std::nullopt;
    out.push_back(std::move(*peer));
  }
  return out;
}

}  // namespace

TrustStore TrustStore::load(const std::filesystem::path& path) {
  TrustStore store{path, {}};
  base::JsonLimits limits;
  limits.refuse_duplicates = true;
  limits.max_bytes = TRUST_FILE_MAX_BYTES;
  auto file = base::read_json_file(path, limits);
  store.may_save = file.may_save;
  if (!file.doc) return store;
  // The JSON parsed but may still have the wrong shape. Once the file has been moved away, saving
  // is allowed again; if the move fails, may_save turns false and the file is left alone.
  if (auto peers = read_document(*file.doc))
    store.peers = std::move(*peers);
  else
    store.may_save = base::set_aside(path, "no es una lista de teléfonos");
  return store;
}

base::Result<void> TrustStore::save() const {
  if (!may_save)
    return base::fail(base::ErrorKind::Io, fmt::format("{}: no se guarda encima de un archivo dañado", path.string()));
  Json list = Json::array();
  for (const auto& p : peers) {
    Json peer = Json::object();
    peer["fp"] = p.fp;
    peer["name"] = p.name;
    peer["addrs"] = Json::array();
    for (const auto& a : p.addrs) peer["addrs"].push_back(a);
    peer["os"] = p.os;
    peer["last_seen"] = p.last_seen;
    list.push_back(std::move(peer));
  }
  Json doc = Json::object();
  doc["version"] = 1u;
  doc["peers"] = std::move(list);
  // The directory has to exist before the temporary file can be created in it.
  if (auto d = base::create_private_dir(path.parent_path()); !d) return d;  // beside the private key
  return base::write_json_atomic(path, doc);
}

void TrustStore::upsert(std::span<const uint8_t, 32> fingerprint, std::string_view name, std::string_view os,
                        std::span<const std::string> addrs, uint64_t now) {
  const std::string key = hex(fingerprint);
  auto it = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.fp == key; });
  // A new phone is stored with its addresses as given; the limit of kMaxAddrsOnUpdate applies only
  // when a known phone is refreshed.
  if (it == peers.end()) {
    peers.push_back(
        Peer{key, std::string(name), std::vector<std::string>(addrs.begin(), addrs.end()), std::string(os), now});
    return;
  }
  it->name = name;
  // An empty os means it was not given, so the known one stays. The name is replaced even by an
  // empty one.
  if (!os.empty()) it->os = os;
  // The given addresses keep their order and the earlier ones follow without repeats: B, C given
  // over A, B makes B, C, A. Moving out of it->addrs is fine because the list is replaced below.
  std::vector<std::string> merged(addrs.begin(), addrs.end());
  for (auto& old : it->addrs)
    if (std::find(addrs.begin(), addrs.end(), old) == addrs.end()) merged.push_back(std::move(old));
  // Cuts from the end, where the oldest are: 3 new and 11 other earlier addresses make 14, and the
  // last 2 go.
  if (merged.size() > kMaxAddrsOnUpdate) merged.resize(kMaxAddrsOnUpdate);
  it->addrs = std::move(merged);
  it->last_seen = now;
}

bool TrustStore::remove(std::span<const uint8_t, 32> fingerprint) {
  const std::string key = hex(fingerprint);
  return std::erase_if(peers, [&](const Peer& p) { return p.fp == key; }) > 0;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half goes first: 0xaf gives 10 and 15, written as "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace quon_remote_net::trust
