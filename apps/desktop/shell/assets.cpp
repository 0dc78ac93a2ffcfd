/*
 * Turns a page address into a complete response from the compressed UI table. The server cuts the
 * address down to a path, tries a few keys for it, decompresses the match and works out its
 * content type. HTML documents also get fresh nonces in place of their placeholders, and the same
 * nonces go into the policy header, so the body must be filled before the policy is written. The
 * helpers share no state: the table is only read, and the parsed policy is rebuilt for each HTML
 * response.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quon_app_lib::assets {

// Binary search, so the entries must be sorted by plain string comparison; in an unsorted table a
// present key could be missed. The pointer refers into the table, not to a copy.
const Asset* UiAssets::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  // The search stops at the first key not less than the wanted one, which may be a different key,
  // so equality still has to be tested.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

// Names are compared exactly, case included, and the first match wins. The pointer is valid only
// while this response's headers stay unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has. Any other failure ends the process rather than yielding a
  // predictable nonce.
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) base::fatal("failed to get random bytes");
    got += std::size_t(n);
  }
  return value;
}

std::string inflate(const Asset& asset) {
  std::string out(asset.plain_size, '\0');
  // Passed in as the room available and set by the decoder to the bytes written. Content larger
  // than plain_size makes decoding fail, and a shorter result is trimmed below.
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(asset.stored.size(), reinterpret_cast<const uint8_t*>(asset.stored.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // The bytes were compressed by our own build from these very sizes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) base::fatal("embedded UI asset does not decompress");
  out.resize(size);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "%41" gives 4 * 16 + 1 = 65, the letter "A".
    // A cut or malformed one such as "%4" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Repaired only once all bytes are decoded, since one character may span several escapes, as
  // "%C3%A9" does.
  return base::utf8_lossy(out);
}

// Only the text is lowered, and only in ASCII, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The type told by the body's first bytes, for the formats we serve that carry a signature.
std::string_view sniff(std::string_view body) {
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  // HTML may begin with a byte order mark and blanks, which are skipped before the tag test. An
  // empty result leaves the choice to the extension.
  std::string_view rest = body;
  if (rest.starts_with("\xef\xbb\xbf")) rest.remove_prefix(3);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
    rest.remove_prefix(1);
  if (starts_with_ci(rest, "<!doctype html") || starts_with_ci(rest, "<html")) return "text/html";
  return {};
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on semicolons, then on blanks: "script-src 'self'; ;img-src data:" gives two directives
// with one source each, as an empty piece has no name and is dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view piece = base::trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    Directive d;
    while (!piece.empty()) {
      auto blank = piece.find_first_of(" \t");
      std::string_view word = piece.substr(0, blank);
      piece = blank == std::string_view::npos ? std::string_view{} : base::trim_start(piece.substr(blank));
      if (word.empty()) continue;
      if (d.name.empty())
        d.name = word;
      else
        d.sources.emplace_back(word);
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

// Replaces every placeholder in `text` by a fresh nonce; answers the nonces in order of occurrence.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    text.replace(at, placeholder.size(), n);
    // Steps over the inserted number so that the search goes on in the text after it.
    at += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const std::string_view> hashes) {
  // Leaving the directive untouched matters for styles: browsers ignore 'unsafe-inline' in a
  // source list that holds a nonce or hash.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  // A directive of its own replaces the default-src fallback for that kind of content, so a new
  // one starts with 'self' to keep the page's own files loadable.
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    it = policy.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.emplace_back("'self'");
  for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

std::string write_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace

std::string_view content_type(std::string_view path, std::string_view body) {
  // For ".svg" paths the extension alone decides; for others a recognised signature outranks the
  // extension.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(body); !sniffed.empty()) return sniffed;
  }
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"ico", "image/vnd.microsoft.icon"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"bin", "application/octet-stream"},
  };
  for (auto [e, type] : kTypes)
    if (e == ext) return type;
  return "text/html";
}

std::optional<Response> Server::serve(std::string_view address) const {
  std::string_view text = address.substr(0, address.find_first_of("?#"));
  std::string_view raw = text.starts_with(origin) && !origin.empty() ? text.substr(origin.size()) : std::string_view{};
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const Asset* asset = nullptr;
  // The order is exact file, page without its extension, directory index, then the main index. For
  // "settings" that means "/settings", "/settings.html", "/settings/index.html" and "/index.html".
  for (std::string key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    asset = assets->find(key);
    if (asset) break;
    base::logger::debug("quon::assets", "asset {} not found", key);
  }
  if (!asset) {
    base::logger::error("quon::assets", "no index.html among the UI assets");
    return std::nullopt;
  }

  Response r;
  r.body = inflate(*asset);
  r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  // Uses the requested path, not the key that matched. Sniffing the body is what labels an index
  // document starting with a doctype as text/html when it stands in for a missing "app.js".
  r.headers.emplace_back("Content-Type", std::string(content_type(path, r.body)));
  // Tests the key that matched, so an index document served for an unknown path gets its policy
  // too.
  if (asset->key.ends_with(".html") && !policy.empty()) {
    r.body = base::utf8_lossy(r.body);
    auto directives = parse_policy(policy);
    // Each placeholder gets its own nonce, so two in the document add two nonce sources to
    // script-src. The script hashes are added even when there are no placeholders.
    auto script_nonces = fill_nonces(r.body, kScriptNoncePlaceholder, nonce);
    add_sources(directives, "script-src", script_nonces, assets->script_hashes);
    auto style_nonces = fill_nonces(r.body, kStyleNoncePlaceholder, nonce);
    add_sources(directives, "style-src", style_nonces, {});
    r.headers.emplace_back("Content-Security-Policy", write_policy(directives));
  }
  return r;
}

}  // namespace quon_app_lib::assets
