/*
 * Downloads a whole body into memory over https, or over plain http from the local machine only.
 * get() has allowed() judge the address before any transfer, then lets libcurl push the data
 * through on_data into a Sink that holds the size limit. The caller receives the body or one
 * error: Invalid for the address, Limit for the size, Io for the transfer or status, Internal for
 * a failed setup.
 */
#include "updater/download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/fatal.hpp"
#include "crash/curl.hpp"

namespace quon_app_lib::updater::download {
namespace {

// Both public functions call this first, since libcurl's global setup must come before its other
// calls; call_once makes concurrent callers wait for it.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::fatal("libcurl could not be initialised");
  });
}

namespace curl = crash::curl;

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool over = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The body never grows past max, so the subtraction cannot wrap. With max 10 and 8 bytes held, a
  // chunk of 3 is refused whole.
  if (n > sink->max - sink->body.size()) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

bool allowed(std::string_view url) {
  curl_ready();
  curl::Url u(curl_url());
  if (!u) return false;
  std::string text(url);
  // Without flags, an address that lacks a scheme fails to parse and is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  curl::Chars scheme(raw);
  if (std::string_view(scheme.get()) == "https") return true;
  if (std::string_view(scheme.get()) != "http") return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  curl::Chars host(raw);
  return loopback_host(host.get());
}

base::Result<std::string> get(std::string_view url, std::string_view accept, size_t max_bytes) {
  curl_ready();
  std::string address(url);
  if (!allowed(url)) return base::fail(base::ErrorKind::Invalid, fmt::format("el paquete no viene por https: {}", url));
  curl::Easy curl(curl_easy_init());
  if (!curl) return base::fail(base::ErrorKind::Internal, "curl_easy_init failed");
  curl::List headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  if (!headers) return base::fail(base::ErrorKind::Internal, "curl_slist_append failed");

  Sink sink;
  sink.max = max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // allowed() sees only the first address, so redirects are limited here: even a transfer begun on
  // loopback http may only move on to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves less than one byte a second for a minute has stalled.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // This stops a transfer whose announced length is too large; on_data covers a length that was
  // not announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quonix-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(c);
  // Must come before the general check: a transfer stopped by on_data ends as a write error and
  // would otherwise be reported as Io.
  if (rc == CURLE_FILESIZE_EXCEEDED || sink.over) {
    return base::fail(base::ErrorKind::Limit, fmt::format("la descarga supera {} bytes: {}", max_bytes, url));
  }
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return base::fail(base::ErrorKind::Io, text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 with a body as a successful transfer, so the status is checked
  // separately.
  if (status < 200 || status > 299) {
    return base::fail(base::ErrorKind::Io, fmt::format("Download request failed with status: {}", status));
  }
  return std::move(sink.body);
}

}  // namespace quon_app_lib::updater::download
