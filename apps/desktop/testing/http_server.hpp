#pragma once
// A loopback HTTP/1.1 server for tests: it listens on 127.0.0.1 at an ephemeral port, answers each request from
// the test's table of paths (status, body, an announced length that may differ from the body) and records every
// request it received. One connection at a time, each closed after its answer.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace quon_app_lib::testing {

struct HttpAnswer {
  int status = 200;
  std::string body;
  // The Content-Length to announce; none: the body's length. An announced length above the body's cuts it short.
  std::optional<uint64_t> announced{};
  bool no_length = false;  // no Content-Length: the body ends when the connection closes
  std::string content_type = "application/octet-stream";
};

struct HttpRequest {
  std::string path;
  std::string accept;  // the Accept header
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;

  // What `path` answers from now on; a path with no answer gets 404.
  void set(const std::string& path, HttpAnswer answer);
  std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  void serve();
  void answer(int fd);

  base::Fd listener_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, HttpAnswer> answers_;
  std::vector<HttpRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quon_app_lib::testing
