/*
 * Answers HTTP requests on the loopback interface from a table the test fills. The constructor
 * opens the socket and starts a thread in serve, which accepts a connection, passes it to answer
 * and takes the next one when that is done. The table and the request log are shared with the
 * test's thread under mu_. Shutdown depends on its order: the flag is set, the listener is shut
 * down to wake the waiting accept, and then the thread is joined.
 */
#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "base/fatal.hpp"

namespace quon_app_lib::testing {
namespace {

// send may take fewer bytes than it is given, so the rest is offered again. MSG_NOSIGNAL turns a
// client that has gone away into a false result; without it SIGPIPE could end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpServer::HttpServer() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) base::fatal("HttpServer: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname below then tells which.
  addr.sin_port = 0;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) base::fatal("HttpServer: bind");
  if (::listen(listener_.get(), 16) != 0) base::fatal("HttpServer: listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening. A client may connect as soon as the constructor
  // returns, even if the thread has not reached accept yet.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::string HttpServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void HttpServer::set(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpServer::serve() {
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    base::Fd conn(fd);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Five seconds for each wait to receive or send. A silent client would otherwise hold the one
    // thread, and with it the destructor's join.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(fd);
  }
}

void HttpServer::answer(int fd) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until 64 KiB have come. A request body is
  // not waited for or looked at.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  HttpRequest request;
  size_t sp1 = head.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from 4. The
  // method is not checked.
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return;
  request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // `at` stands on the line break before each header, so the first round already skips the request
  // line. If Accept comes twice, the last one counts.
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + at + 2, end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "accept") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.accept = std::string(value);
    }
    at = end;
  }
  HttpAnswer a;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer is sent, so a client that has its answer can rely on finding the
    // request in requests(). Paths that get 404 are logged too.
    requests_.push_back(request);
    auto it = answers_.find(request.path);
    if (it == answers_.end()) {
      a.status = 404;
      a.body = "not found";
    } else {
      a = it->second;
    }
  }
  uint64_t length = a.announced.value_or(a.body.size());
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason(a.status));
  if (!a.no_length) out += fmt::format("Content-Length: {}\r\n", length);
  out += fmt::format("Content-Type: {}\r\nConnection: close\r\n\r\n", a.content_type);
  if (!send_all(fd, out)) return;
  // With a body of 4 bytes, announcing 10 sends all 4 and then ends, which the client sees as cut
  // short; announcing 2 sends just the first 2.
  send_all(fd, std::string_view(a.body).substr(0, std::min<uint64_t>(a.body.size(), length)));
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket closes.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace quon_app_lib::testing
