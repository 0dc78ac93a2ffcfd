/*
 * Checks the table of embedded page assets and the Server that answers page addresses from it. The
 * table tests unpack entries with inflate() and compare sizes, names, the script hash and the
 * style sheet's font faces. The serving tests then ask for addresses and look at the type, headers
 * and body, with the index document standing in for whatever has no asset. Each index answer
 * carries a fresh nonce that must appear both in the document and in its policy header, so those
 * tests read the two together.
 */
#include "shell/assets.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>

#include <regex>
#include <set>

#include "base/unique.hpp"

namespace {

using namespace quon_app_lib::assets;

constexpr std::string_view kOrigin = "quon://localhost";

// Leaves the nonce source at its default; the test that needs a known number replaces it
// afterwards.
Server server() {
  Server s;
  s.origin = std::string(kOrigin);
  return s;
}

// Finds an asset by its ending, so the tests need not know full file names. The first match in
// table order wins, and the result is empty when nothing matches.
std::string key_ending(std::string_view suffix) {
  for (const auto& a : embedded().entries)
    if (a.key.starts_with("/assets/") && a.key.ends_with(suffix)) return std::string(a.key);
  return {};
}

// A missing header becomes a visible marker, so a comparison fails with a readable value where a
// null pointer would have been dereferenced.
std::string header(const Response& r, std::string_view name) {
  const std::string* h = r.header(name);
  return h ? *h : std::string("<absent>");
}

// The policy's directives, in order, as "name source source...".
std::vector<std::string> directives(const std::string& policy) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Splits at "; ", so "a b; c" gives "a b" and "c". Because the bound is inclusive, an empty
  // policy still gives one empty element, and a trailing separator gives an empty last one.
  while (at <= policy.size()) {
    auto semi = policy.find("; ", at);
    out.push_back(policy.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
    at = semi + 2;
  }
  return out;
}

std::string base64_sha256(const std::string& data) {
  unsigned char d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d);
  gnutls_datum_t in{d, 32}, out{};
  gnutls_base64_encode2(&in, &out);
  // The encoder allocates out.data, so it needs an owner. gnutls_free is a function pointer
  // variable, hence the lambda around it. The returned string copies the bytes before the owner
  // frees them.
  const base::Unique<unsigned char, [](unsigned char* p) { gnutls_free(p); }> encoded{out.data};
  return std::string(reinterpret_cast<char*>(out.data), out.size);
}

TEST(UiAssets, TableHoldsThePageItsModuleStyleSheetAndTenFonts) {
  const auto& t = embedded();
  // One page, one module, one style sheet and ten fonts make 13.
  ASSERT_EQ(t.entries.size(), 13u);
  EXPECT_TRUE(
      std::is_sorted(t.entries.begin(), t.entries.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; }));
  int fonts = 0;
  for (const auto& a : t.entries) {
    EXPECT_TRUE(a.key.starts_with("/"));
    fonts += a.key.ends_with(".woff2");
    // Unpacking every entry shows that the stored data is intact and that plain_size is the length
    // after inflating.
    EXPECT_EQ(inflate(a).size(), a.plain_size) << a.key;
  }
  EXPECT_EQ(fonts, 10);
  ASSERT_NE(t.find("/index.html"), nullptr);

  // One global script hash: the module's own SHA-256.
  const std::string module = key_ending(".js");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(t.script_hashes.size(), 1u);
  EXPECT_EQ(t.script_hashes[0], "'sha256-" + base64_sha256(inflate(*t.find(module))) + "'");

  // The page loads the module and the style sheet by their keys and nonces its one inline style.
  const std::string page = inflate(*t.find("/index.html"));
  EXPECT_NE(page.find("src=\"" + module + "\""), std::string::npos);
  EXPECT_NE(page.find("href=\"" + key_ending(".css") + "\""), std::string::npos);
  EXPECT_NE(page.find("<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">"), std::string::npos);
  // The first and the last occurrence coincide, so the placeholder stands in the page exactly
  // once; the line before has shown that it is there at all.
  EXPECT_EQ(page.find(kStyleNoncePlaceholder), page.rfind(kStyleNoncePlaceholder));
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(UiAssets, StyleSheetHoldsTheTenFontFacesInOrder) {
  const std::string css = inflate(*embedded().find(key_ending(".css")));
  // The groups capture the family, the weight range and the file's name up to "-wght-normal-". The
  // [^}]* parts cannot cross a closing brace, so a match stays within one font face.
  const std::regex face(
      R"(@font-face\{font-family:([^;]+);[^}]*font-weight:(\d+ \d+);[^}]*src:url\(/assets/([a-z-]+)-wght-normal-[^)]*\.woff2\)\s*format\("woff2-variations"\))");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(css.begin(), css.end(), face), end; it != end; ++it) {
    const std::string family = (*it)[1], weight = (*it)[2];
    // Families with "Inter" in their name span weights 100 to 900, the others 300 to 700.
    EXPECT_EQ(weight, family.find("Inter") != std::string::npos ? "100 900" : "300 700") << family;
    seen.push_back((*it)[3]);
  }
  const std::vector<std::string> want = {
      "inter-cyrillic-ext", "inter-cyrillic", "inter-greek-ext",      "inter-greek",         "inter-vietnamese",
      "inter-latin-ext",    "inter-latin",    "quicksand-vietnamese", "quicksand-latin-ext", "quicksand-latin"};
  EXPECT_EQ(seen, want);
}

TEST(UiAssets, EveryAddressFindsItsAssetOrTheIndex) {
  const Server s = server();
  // Only the first 40 characters are compared, because the served document differs from the stored
  // one further on, where the placeholder has become a number.
  const std::string index = inflate(*embedded().find("/index.html")).substr(0, 40);
  const std::string module = key_ending(".js"), css = key_ending(".css");
  struct Case {
    std::string address;
    std::string type;
    bool page;  // the index document, with a policy
  };
  // Queries and fragments do not affect the lookup. A path without an asset, such as "/assets" or
  // "/no/such/thing", gets the index with status 200, not an error. So does a real asset's path
  // under another origin.
  std::vector<Case> cases = {
      {std::string(kOrigin), "text/html", true},
      {std::string(kOrigin) + "/", "text/html", true},
      {std::string(kOrigin) + "/index.html", "text/html", true},
      {std::string(kOrigin) + "/index.html?view=popover", "text/html", true},
      {std::string(kOrigin) + "/index.html#top", "text/html", true},
      {std::string(kOrigin) + "/index", "text/html", true},
      {std::string(kOrigin) + "/assets", "text/html", true},
      {std::string(kOrigin) + "/no/such/thing", "text/html", true},
      {"https://elsewhere.example" + module, "text/html", true},
      {std::string(kOrigin) + module, "text/javascript", false},
      {std::string(kOrigin) + module + "?v=1", "text/javascript", false},
      {std::string(kOrigin) + css, "text/css", false},
  };
  for (const auto& a : embedded().entries)
    if (a.key.ends_with(".woff2"))
      cases.push_back({std::string(kOrigin) + std::string(a.key), "application/font-woff", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = s.serve(c.address);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(header(*r, "Content-Type"), c.type);
    EXPECT_EQ(header(*r, "Access-Control-Allow-Origin"), kOrigin);
    // The policy header goes with the index document alone; scripts, styles and fonts are served
    // without it.
    EXPECT_EQ(r->header("Content-Security-Policy") != nullptr, c.page);
    if (c.page) {
      EXPECT_EQ(r->body.substr(0, 40), index);
    }
  }
}

TEST(UiAssets, PercentEscapedPathFindsTheSameAsset) {
  const Server s = server();
  std::string module = key_ending(".js");
  std::string escaped;
  // Every character but the slash and the dot is escaped, so "/assets/" becomes
  // "/%61%73%73%65%74%73/". The server has to decode the path before it looks the asset up.
  for (char c : module) escaped += c == '/' || c == '.' ? std::string(1, c) : fmt::format("%{:02X}", unsigned(c));
  auto plain = s.serve(std::string(kOrigin) + module);
  auto esc = s.serve(std::string(kOrigin) + escaped);
  ASSERT_TRUE(plain && esc);
  EXPECT_EQ(header(*esc, "Content-Type"), "text/javascript");
  EXPECT_EQ(esc->body, plain->body);
}

TEST(UiAssets, EachPageLoadGetsItsOwnNonceInDocumentAndPolicy) {
  const Server s = server();
  // Accepts decimal digits alone, so a placeholder left in the document gives an empty nonce and
  // fails the check further down.
  auto nonce_of = [](const Response& r) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex("<style nonce=\"(\\d+)\">")));
    return m.size() > 1 ? m[1].str() : std::string();
  };
  auto a = s.serve(std::string(kOrigin) + "/");
  auto b = s.serve(std::string(kOrigin) + "/");
  ASSERT_TRUE(a && b);
  const std::string na = nonce_of(*a), nb = nonce_of(*b);
  EXPECT_FALSE(na.empty());
  EXPECT_NE(na, nb);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);

  // The served policy is the configured one with exactly two additions.
  auto want = directives(std::string(kPolicy));
  // The configured directives are patched in place and compared in order: style-src gains this
  // load's nonce, script-src gains the module's hash, and any other change to the policy fails the
  // comparison.
  for (auto& d : want) {
    if (d == "style-src 'self' 'unsafe-inline'") d += " 'nonce-" + na + "'";
    if (d == "script-src 'self'") d += " " + std::string(embedded().script_hashes[0]);
  }
  EXPECT_EQ(directives(header(*a, "Content-Security-Policy")), want);
  EXPECT_NE(header(*b, "Content-Security-Policy").find("'nonce-" + nb + "'"), std::string::npos);
}

TEST(UiAssets, NonceIsTheSourcesNumberInDecimal) {
  Server s = server();
  // This is the largest 64-bit value; printed through a signed type it would come out as -1, so
  // the test also fixes that the number is treated as unsigned.
  s.nonce = [] { return std::uint64_t{18446744073709551615ull}; };
  auto r = s.serve(std::string(kOrigin) + "/index.html");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("nonce=\"18446744073709551615\""), std::string::npos);
  EXPECT_NE(header(*r, "Content-Security-Policy").find("'nonce-18446744073709551615'"), std::string::npos);
}

TEST(UiAssets, ContentTypeBySignatureThenExtension) {
  struct Case {
    std::string_view path, body, type;
  };
  // The body can outweigh the name: "x.js" that starts with an HTML doctype is text/html, yet
  // "x.svg" keeps its image type with the same kind of start. The font's body ends at its first
  // zero byte when it becomes a string_view, so four bytes are enough to recognise it. Unknown
  // extensions and names without one fall back to text/html, while ".bin" has a type of its own.
  const Case cases[] = {
      {"font.bin", "wOF2\x00\x01", "application/font-woff"},
      {"x.js", "<!DOCTYPE html><html>", "text/html"},
      {"x.svg", "<!doctype html>", "image/svg+xml"},
      {"a.js", "let a", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"a.styl", "", "text/css"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.txt", "hello", "text/plain"},
      {"a.bin", "", "application/octet-stream"},
      {"noextension", "", "text/html"},
      {"a.weird", "", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path;
}

}  // namespace
