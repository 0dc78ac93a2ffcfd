#pragma once
// The web UI built into the program, and the page server that answers the web views from it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_app_lib::assets {

// One file of the built UI, Brotli-compressed, under its absolute path ("/index.html").
struct Asset {
  std::string_view key;
  std::size_t plain_size = 0;
  std::string_view stored;
};

// The read-only table: entries sorted by key, and the policy hashes of the script modules
// ("'sha256-...'"). No document of ours has inline scripts, and no style hashes exist.
struct UiAssets {
  std::span<const Asset> entries;
  std::span<const std::string_view> script_hashes;

  const Asset* find(std::string_view key) const;
};

// The table compiled into this program.
const UiAssets& embedded();

// Where the placeholders stand in a document: each occurrence gets a fresh nonce when it is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUON_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUON_SCRIPT_NONCE__";

// The content-security policy of our pages. Images come from the page's own origin or data: addresses only (no
// file access from pages); no <base> and no form posts.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "script-src 'self'; base-uri 'none'; form-action 'none'";

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// A fresh nonce: 8 random bytes read as a native-endian u64, in decimal. Tests swap the source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

struct Server {
  const UiAssets* assets = &embedded();
  // The page origin ("quon://localhost"); an address that does not begin with it is served the index.
  std::string origin;
  // The configured content-security policy, completed per HTML document; empty for none.
  std::string policy{kPolicy};
  NonceSource nonce = random_nonce;

  // Answers one request by its full address. Nothing answers with "not found": an unknown path gets the index
  // document. Only a table without "/index.html" gives no response.
  std::optional<Response> serve(std::string_view address) const;
};

// Decompresses one stored asset.
std::string inflate(const Asset& asset);

// The content type served for a body requested under `path`.
std::string_view content_type(std::string_view path, std::string_view body);

}  // namespace quon_app_lib::assets
