/*
 * Records short breadcrumbs in memory and reports crashes and messages as JSON over HTTPS. init
 * parses the address, prepares fixed buffers, installs the fatal-signal and terminate handlers,
 * and starts a thread that sends what earlier runs left. A crash only writes a file, since nothing
 * can be sent from a handler; a later run's init posts it and deletes it once accepted.
 * capture_message instead posts straight away from a worker thread. Both kinds of report read the
 * same ring of breadcrumbs, held in one process-wide client.
 */
#include "crash/crash.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "crash/curl.hpp"

namespace quon_app_lib::crash {
namespace {

constexpr size_t kCrumbBytes = 200;
constexpr size_t kMaxCrumbs = 100;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The text has no terminating zero, so size alone says how much of it is valid.
struct Crumb {
  std::atomic<uint32_t> size{0};
  char text[kCrumbBytes];
};

// Everything the signal handler reads is set up before the handlers are installed and never freed.
struct Client {
  std::atomic<bool> on{false};
  Endpoint endpoint;
  size_t max_crumbs = kMaxCrumbs;
  Crumb crumbs[kMaxCrumbs];
  std::atomic<uint64_t> next_crumb{0};
  char release[64] = {};
  char path[4096] = {};  // the report file of this process
  std::atomic<bool> writing{false};
};

// init calls this before it installs the handlers, so the allocation has already happened when a
// handler asks for the client.
Client& client() {
  static auto* c = new Client;  // never destroyed: the handlers may run during exit
  return *c;
}

// Async-signal-safe writing of the report.
struct Out {
  int fd;
  char buf[512];
  size_t n = 0;
  // Writes may be partial, so it loops until the buffer is out. On an error the rest is dropped
  // and the buffer emptied, so that a full disk cannot hang the handler.
  void flush() {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    n = 0;
  }
  void put(char c) {
    if (n == sizeof(buf)) flush();
    buf[n++] = c;
  }
  void raw(const char* s) {
    while (*s != 0) put(*s++);
  }
  void text(const char* s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    put('"');
    for (size_t i = 0; i < len; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c < 0x20) {
        raw("\\u00");
        put(hex[c >> 4]);
        put(hex[c & 15]);
      } else {
        put(static_cast<char>(c));
      }
    }
    put('"');
  }
  // Digits are produced last first and then written backwards: 11 gives '1', '1' and 0 still gives
  // one digit, thanks to the do loop. The sign is removed in unsigned arithmetic because negating
  // the smallest int would overflow.
  void number(int v) {
    char digits[16];
    int k = 0;
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) put('-');
    while (k > 0) put(digits[--k]);
  }
};

void write_report(const char* kind, int sig) {
  Client& c = client();
  if (c.writing.exchange(true)) return;  // a fault inside the writing: leave what is there
  // The file is created only when there is something to report, and is readable by its owner
  // alone. It uses plain open and write, which may be called from a signal handler.
  const base::Fd fd(::open(c.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  Out o{fd.get(), {}, 0};
  o.raw("{\"release\":");
  o.text(c.release, std::strlen(c.release));
  o.raw(",\"kind\":");
  o.text(kind, std::strlen(kind));
  o.raw(",\"signal\":");
  o.number(sig);
  o.raw(",\"breadcrumbs\":[");
  uint64_t end = c.next_crumb.load();
  // next_crumb counts all crumbs ever added and is never wrapped. With 250 added and a limit of
  // 100, the report covers 150 to 249, oldest first, read from slots 50 to 99 and then 0 to 49. A
  // limit of 0 gives an empty list.
  uint64_t start = end > c.max_crumbs ? end - c.max_crumbs : 0;
  for (uint64_t i = start; i < end; ++i) {
    // The slot is taken modulo the array's size, not max_crumbs, and must match the one
    // add_breadcrumb used.
    const Crumb& crumb = c.crumbs[i % kMaxCrumbs];
    if (i != start) o.put(',');
    o.text(crumb.text, std::min<size_t>(crumb.size.load(), kCrumbBytes));
  }
  o.raw("]}");
  // Up to 512 bytes are still in the buffer at this point; without this a short report would leave
  // an empty file.
  o.flush();
}

void on_fatal_signal(int sig) {
  write_report("signal", sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Runs for an uncaught exception and gives the report a kind of its own, which sets it apart from
// a plain SIGABRT.
void on_terminate() {
  write_report("terminate", SIGABRT);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Discards the response body. Returning the full size tells libcurl that the data was taken; a
// smaller number would make the transfer fail.
size_t write_body(char*, size_t size, size_t count, void*) { return size * count; }

std::once_flag curl_once;

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Accepts the https scheme, a key of 32 hex digits, '@', a host, '/' and a numeric project.
// Project 42 gives a URL on that host with the path /api/42/reports, and the key is returned apart
// from it. Any deviation yields nullopt, which leaves reporting off.
std::optional<Endpoint> parse_address(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (!address.starts_with(scheme)) return std::nullopt;
  auto rest = address.substr(scheme.size());
  auto at = rest.find('@');
  if (at == std::string_view::npos || !is_hex32(rest.substr(0, at))) return std::nullopt;
  auto key = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto host = rest.substr(0, slash);
  auto project = rest.substr(slash + 1);
  if (project.empty() || project.size() > 20) return std::nullopt;
  // Digits only, so a further slash, a query or a trailing path is refused here as well.
  for (char c : project) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Colons and brackets are let through for a port or an IPv6 literal. A second '@' is not, so the
  // host cannot carry user information.
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return std::nullopt;
  }
  return Endpoint{fmt::format("https://{}/api/{}/reports", host, project), std::string(key)};
}

// The counterpart of write_report for normal running: it may allocate, and it carries a message
// where the other has a signal number.
std::string event_json(std::string_view release, std::string_view kind, std::string_view text,
                       const std::vector<std::string>& breadcrumbs) {
  auto quote = [](std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  std::string out = "{\"release\":" + quote(release) + ",\"kind\":" + quote(kind) + ",\"message\":" + quote(text) +
                    ",\"breadcrumbs\":[";
  for (size_t i = 0; i < breadcrumbs.size(); ++i) out += (i ? "," : "") + quote(breadcrumbs[i]);
  return out + "]}";
}

base::Result<void> post(const std::string& url, const std::string& key, const std::string& body) {
  // Posts can start on several threads, and libcurl's global setup should happen once, before any
  // handle is made.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const curl::Easy easy{curl_easy_init()};
  CURL* curl = easy.get();
  if (curl == nullptr) return base::fail(base::ErrorKind::Internal, "libcurl did not start");
  curl::List headers{curl_slist_append(nullptr, "Content-Type: application/json")};
  std::string key_header = "X-Quon-Key: " + key;
  // Appending returns the head of the list, so ownership is released for the call and taken back
  // with the result.
  headers.reset(curl_slist_append(headers.release(), key_header.c_str()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only the pointer, so body must outlive the transfer, which it does because
  // perform blocks. The explicit size below lets the body contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // threads other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so a 3xx answer ends as a failure in the status check below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return base::fail(base::ErrorKind::Io, curl_easy_strerror(rc));
  if (status < 200 || status > 299) return base::fail(base::ErrorKind::Io, fmt::format("HTTP {}", status));
  return {};
}

void send_pending(const std::filesystem::path& dir, const Endpoint& endpoint) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& file = it->path();
    // Other files in the directory are left alone; the prefix and extension must match the name
    // that init builds.
    if (file.extension() != ".json" || !file.filename().string().starts_with("informe-")) continue;
    auto body = base::read_file(file, size_t(1) << 20);
    if (!body) continue;
    // The file is removed only after a 2xx answer, so a report that could not be sent stays for a
    // later run.
    if (post(endpoint.url, endpoint.key, *body)) std::filesystem::remove(file, ec);
  }
}

// Only the first call counts, even when it turns out to leave reporting off: a later call with a
// good address does nothing.
void init(const Options& options, const std::filesystem::path& report_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto endpoint = parse_address(options.address);
    if (!endpoint || options.sample_rate <= 0.0) return;
    Client& c = client();
    c.endpoint = *endpoint;
    // The limit can be lowered but never raised above the ring's size, or the report would read
    // the same slot twice.
    c.max_crumbs = std::min(options.max_breadcrumbs, kMaxCrumbs);
    std::snprintf(c.release, sizeof(c.release), "%s", options.release.c_str());
    std::error_code ec;
    std::filesystem::create_directories(report_dir, ec);
    // The process id in the name keeps processes running side by side from writing to the same
    // file.
    std::string path = (report_dir / fmt::format("informe-{}.json", ::getpid())).string();
    std::snprintf(c.path, sizeof(c.path), "%s", path.c_str());

    // The handlers run on an alternate stack so a stack overflow still leaves a report.
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof(alt);
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(on_terminate);
    // Set last, so that enabled and capture_message see reporting as on only when the endpoint,
    // release and handlers are in place.
    c.on.store(true);

    // What earlier runs left (this run's file does not exist yet).
    base::spawn_named("quon-informes", [dir = report_dir, endpoint = *endpoint]() { send_pending(dir, endpoint); });
  });
}

bool enabled() { return client().on.load(); }

// Works whether or not reporting is on, so crumbs added before init still reach a later report.
// Text beyond 200 bytes is cut off, and once 100 crumbs are held each new one replaces the oldest.
void add_breadcrumb(std::string_view text) {
  Client& c = client();
  uint64_t i = c.next_crumb.load();
  Crumb& crumb = c.crumbs[i % kMaxCrumbs];
  size_t n = std::min(text.size(), kCrumbBytes);
  // The size is zeroed during the copy, so a crash in the middle reports an empty crumb in a
  // reused slot and not a mix of old and new text.
  crumb.size.store(0);
  std::memcpy(crumb.text, text.data(), n);
  crumb.size.store(static_cast<uint32_t>(n));
  c.next_crumb.fetch_add(1);
}

void capture_message(std::string_view text) {
  Client& c = client();
  if (!c.on.load()) return;
  std::vector<std::string> crumbs;
  uint64_t end = c.next_crumb.load();
  uint64_t start = end > c.max_crumbs ? end - c.max_crumbs : 0;
  for (uint64_t i = start; i < end; ++i) {
    const Crumb& crumb = c.crumbs[i % kMaxCrumbs];
    crumbs.emplace_back(crumb.text, std::min<size_t>(crumb.size.load(), kCrumbBytes));
  }
  // The crumbs are copied and the body built on the calling thread, so the report shows the state
  // at the time of the call. The worker owns its copies and does the slow post; if that fails the
  // message is logged as unsent and not kept for another run.
  std::string body = event_json(c.release, "message", text, crumbs);
  base::spawn_named("quon-informe", [endpoint = c.endpoint, body = std::move(body)]() {
    if (auto sent = post(endpoint.url, endpoint.key, body); !sent) {
      base::logger::warn("quon_app_lib::crash", "el informe no se envió: {}", sent.error().message);
    }
  });
}

}  // namespace quon_app_lib::crash
