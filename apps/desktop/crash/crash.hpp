#pragma once
// The crash-report client. Bound once at start-up: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or
// std::terminate writes a report (release, signal, the last breadcrumbs) into the report directory; the next start
// sends what it finds there over HTTPS (libcurl) and removes what the service took. Off for an empty or malformed
// address: then nothing is installed, written or sent.
//
// The address is a build setting (QUON_CRASH_REPORT_ADDRESS, empty by default) of the form
// "https://<key: 32 hexadecimal digits>@<host>[:port]/<project number>"; reports go by POST to
// "https://<host>[:port]/api/<project>/reports" with the key in the header "X-Quon-Key".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quon_app_lib::crash {

struct Options {
  std::string address;
  std::string release = "0.1.0";
  double sample_rate = 1.0;      // every event is sent
  size_t max_breadcrumbs = 100;  // at most; the oldest go first
};

struct Endpoint {
  std::string url;  // where reports are posted
  std::string key;
};

// None for an empty or malformed address.
std::optional<Endpoint> parse_address(std::string_view address);

// Binds the client (once per process; later calls do nothing). Off when the address does not parse.
void init(const Options& options, const std::filesystem::path& report_dir);
bool enabled();

// A short record of what the program did (cut at 200 bytes), kept in a ring of `max_breadcrumbs`. Any thread.
void add_breadcrumb(std::string_view text);

// Sends one message event now, on a thread of its own; nothing when the client is off. Any thread.
void capture_message(std::string_view text);

// The JSON text of a report or message event.
std::string event_json(std::string_view release, std::string_view kind, std::string_view text,
                       const std::vector<std::string>& breadcrumbs);

// Posts one event's JSON to `url` with the key header; fails unless the service answers 2xx.
base::Result<void> post(const std::string& url, const std::string& key, const std::string& body);

// Sends every report file in `dir` and removes those the service took.
void send_pending(const std::filesystem::path& dir, const Endpoint& endpoint);

}  // namespace quon_app_lib::crash
