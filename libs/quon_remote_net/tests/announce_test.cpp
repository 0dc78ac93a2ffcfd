// The announcement through the system's Avahi daemon (ctest starts one for this test when none answers).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/unique.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote_net/announce.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/trust.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quon_remote_net;
using namespace std::chrono_literals;

struct Resolved {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;  // as Avahi's list holds them
};

// Resolves one instance of "_quonix-desk._udp" in ".local." with Avahi's resolver, without address lookups
// (the host announces none). Gives the daemon's reason when it cannot.
std::expected<Resolved, std::string> resolve(const std::string& instance, std::chrono::seconds limit) {
  // The order of these locals matters: the client runs on the poll, and the resolver uses both the
  // client and `ctx`. Destruction goes in reverse, so each is released before what it depends on.
  const base::Unique<AvahiSimplePoll, avahi_simple_poll_free> poll{avahi_simple_poll_new()};
  int err = 0;
  const base::Unique<AvahiClient, avahi_client_free> client{
      avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &err)};
  if (!client) return std::unexpected(std::string(avahi_strerror(err)));
  struct Ctx {
    std::optional<Resolved> found;
  } ctx;
  // Avahi takes a plain C function pointer, so the lambda captures nothing and reaches `ctx`
  // through the user data pointer.
  auto cb = [](AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
               const char*, const char* host, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
               AvahiLookupResultFlags, void* self) {
    // A failure event leaves `found` empty, and the loop below then runs on until its time limit.
    if (event != AVAHI_RESOLVER_FOUND) return;
    Resolved r;
    r.host = host;
    r.port = port;
    for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
      // The length is passed along because TXT strings are counted bytes and may hold a zero.
      r.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)), avahi_string_list_get_size(t));
    }
    static_cast<Ctx*>(self)->found = std::move(r);
  };
  // If the resolver cannot be made, the loop below is skipped and the caller gets the same "not
  // resolved" text as after a timeout.
  base::Unique<AvahiServiceResolver, avahi_service_resolver_free> resolver{
      avahi_service_resolver_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, instance.c_str(),
                                 "_quonix-desk._udp", "local", AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, cb, &ctx)};
  // The callback runs inside the iterate call, on this thread, so `ctx` needs no lock. Each turn
  // waits at most 100 ms for something to happen, which bounds how late the limit is noticed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (resolver && !ctx.found && std::chrono::steady_clock::now() < end) avahi_simple_poll_iterate(poll.get(), 100);
  resolver.reset();
  if (!ctx.found) return std::unexpected(std::string("no se resolvió el servicio"));
  return std::move(*ctx.found);
}

// The strings of the instance's TXT record in their order on the wire: a one-shot mDNS query (answered by
// unicast to its own port) sent on each IPv4 interface address until one answers. Empty when none does.
std::vector<std::string> txt_on_the_wire(const std::string& instance) {
  // A DNS header of twelve bytes: the id, zero flags, one question, and zero for the three other
  // counts.
  std::vector<uint8_t> q = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string name = instance + "._quonix-desk._udp.local";
  size_t start = 0;
  // Writes each label as a length byte and its bytes. For the instance "Mesa 1" the lengths are 6,
  // 12, 4 and 5. The last label ends at `name.size()`, so `start` becomes one more than that and
  // the loop stops.
  for (size_t dot = 0; start <= name.size(); start = dot + 1) {
    // The instance label may hold blanks but no dots.
    dot = start == 0 ? instance.size() : name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
  }
  // The zero byte ends the name; then come type 16 (TXT) and class 1 (IN), two bytes each with the
  // high byte first.
  q.insert(q.end(), {0, 0, 16, 0, 1});
  std::vector<in_addr> ifs;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // Frees the list at the end of this block; `ifs` holds copies of the addresses, so they stay
    // usable afterwards.
    const base::Unique<ifaddrs, ::freeifaddrs> held{list};
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null `ifa_addr`, hence the test before the family is
      // read.
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
        ifs.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
  }
  for (const in_addr& ifaddr : ifs) {
    base::Fd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    // An interface on which nobody answers costs one second before the next is tried.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> d(9000);
    const ssize_t n = ::recv(fd.get(), d.data(), d.size(), 0);
    fd.reset();
    // Covers a timeout too, where `recv` gives -1, as well as a reply too short to hold the DNS
    // header.
    if (n < 12) continue;
    d.resize(static_cast<size_t>(n));
    // Gives the index just after a name. A zero byte ends it, and so does a compression pointer
    // (top two bits set), which takes two bytes; any other byte is a label's length. With "_udp",
    // "local" and the zero starting at 12, the index goes 12, 17, 23 and the result is 24.
    auto skip_name = [&](size_t i) {
      while (i < d.size()) {
        if (d[i] == 0) return i + 1;
        if ((d[i] & 0xc0) == 0xc0) return i + 2;
        i += 1 + d[i];
      }
      return i;
    };
    const size_t questions = d[4] << 8 | d[5];
    const size_t answers = d[6] << 8 | d[7];
    size_t i = 12;
    // Each question's name is followed by two bytes of type and two of class.
    for (size_t k = 0; k < questions; ++k) i = skip_name(i) + 4;
    for (size_t k = 0; k < answers && i + 10 <= d.size(); ++k) {
      i = skip_name(i);
      // After the name a record has type (2 bytes), class (2), time to live (4) and data length
      // (2), so the length is at offset 8 and the data at offset 10.
      const unsigned type = d[i] << 8 | d[i + 1];
      const size_t len = d[i + 8] << 8 | d[i + 9];
      i += 10;
      if (type == 16) {
        std::vector<std::string> out;
        // The data is a run of strings, each behind its length byte: "v=1" is stored as 3 and
        // three characters, and `j` moves on by 4.
        for (size_t j = i; j < i + len && j < d.size(); j += 1 + d[j]) {
          out.emplace_back(reinterpret_cast<const char*>(&d[j + 1]), d[j]);
        }
        return out;
      }
      i += len;
    }
  }
  return {};
}

// The host's Announced events, as describe() writes them.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The callback keeps a pointer to this object, so a Told must outlive the host it is given to;
  // the tests declare it before the host.
  host::EventCallback callback() {
    return [this](host::HostEvent e) {
      // Other events are dropped here, so `lines[0]` is the first outcome of the announcement.
      if (!std::holds_alternative<host::Announced>(e)) return;
      std::lock_guard lock(mu);
      lines.push_back(host::describe(e));
      cv.notify_all();
    };
  }
  // The first one, waited for generously; "none" when it never came.
  std::string wait() {
    std::unique_lock lock(mu);
    // The condition is checked before sleeping, so an event that came before wait() was called is
    // not missed.
    cv.wait_for(lock, 20s, [&] { return !lines.empty(); });
    return lines.empty() ? "none" : lines[0];
  }
};

fs::path temp_dir(const char* what) {
  // `what` keeps the tests of one process apart and the process id keeps parallel runs apart; a
  // directory left under the same name is emptied first.
  auto d = fs::temp_directory_path() / (std::string("quon-announce-") + what + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Runs in a child process: libdbus reads the system bus address once per process, and the other tests of this
// process talk to the real daemon.
int warns_and_serves_without_daemon() {
  // A system bus that is not there: the client library answers as without a daemon.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quonix-bus", 1);
  std::vector<std::string> warnings;
  std::vector<std::string> events;
  std::mutex mu;
  base::logger::set_sink([&](const base::logger::Record& rec) {
    std::lock_guard lock(mu);
    if (rec.level == base::logger::Level::Warn) warnings.emplace_back(rec.text);
  });
  const auto dir = temp_dir("none");
  host::HostConfig c;
  c.dir = dir;
  c.port = 0;
  c.name = "Sin anuncio";
  {
    // The inner block drops the host's handle before the directory is removed and the collected
    // lines are checked.
    auto h = host::start(c, std::make_shared<quon_remote::testing::FakePlatform>(), [&](host::HostEvent e) {
      std::lock_guard lock(mu);
      events.push_back(host::describe(e));
    });
    if (!h) return 2;
    // Waits for two events or ten seconds. The lock is held only for the check, since the event
    // callback needs it to add a line.
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (events.size() >= 2 || std::chrono::steady_clock::now() > end) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // The sink refers to this function's locals, so it is taken away before they are gone.
  base::logger::set_sink({});
  fs::remove_all(dir);
  std::lock_guard lock(mu);
  // The daemon's reason, then how to have a daemon.
  if (warnings.size() != 2 || warnings[0] != "Bonjour: Daemon not running" ||
      warnings[1].find("sudo systemctl enable --now avahi-daemon") == std::string::npos) {
    return 3;
  }
  // `rfind` from position 0 is a prefix test, so the rest of the Listening line may vary. The
  // count must be exactly two: a third event fails as well.
  if (events.size() != 2 || events[0].rfind("Listening ", 0) != 0 ||
      events[1] != R"(Announced state=noDaemon reason="Daemon not running")") {
    return 4;
  }
  return 0;
}

TEST(AvahiAnnounce, WithoutADaemonTheHostWarnsAndServesUnannounced) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // `_exit` skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be written twice. The changed bus address stays in the child.
  if (child == 0) ::_exit(warns_and_serves_without_daemon());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so a crash is told apart from the codes below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no arrancó, 3: sin los avisos \"Bonjour: Daemon not running\" y cómo "
                                       "arrancar avahi-daemon, 4: eventos (Listening, Announced noDaemon)";
}

TEST(AvahiAnnounce, HostIsResolvedWithItsPortHostNameAndTxtInOrder) {
  // Skip with the daemon's own reason when no daemon answers.
  {
    // The probe uses a service type of its own and is gone at the end of this block, before the
    // host announces.
    auto probe = announce::Announcer::start({"_quonix-desk-probe._udp", "sonda", "sonda.local.", 9, {}});
    if (!probe) GTEST_SKIP() << "sin avahi-daemon: " << probe.error().message;
  }
  const auto dir = temp_dir("ok");
  host::HostConfig c;
  c.dir = dir;
  c.port = 0;
  // The process id keeps the name from colliding with another run on the same network; the blanks
  // and the accented letter exercise the host name made from it.
  c.name = "Mesa de Ána " + std::to_string(::getpid());
  Told told;
  auto h = host::start(c, std::make_shared<quon_remote::testing::FakePlatform>(), told.callback());
  ASSERT_TRUE(h) << h.error().message;
  // The application hears that phones find it once the daemon has the service.
  EXPECT_EQ(told.wait(), R"(Announced state=registered reason="")");
  auto r = resolve(*c.name, 15s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, h->port());
  // Blanks and the non-ASCII letter drop out of the host name: with process id 4321, "Mesa de Ána
  // 4321" becomes "Mesadena4321.local".
  EXPECT_EQ(r->host, "Mesadena" + std::to_string(::getpid()) + ".local");
  // Read from the directory the host was given, so the expected fingerprint is that of the host's
  // own certificate.
  const auto id = *tls::Identity::load_or_create(dir);
  const auto fp = tls::fingerprint(id.cert);
  const std::string addr = host::addr_txt(host::local_addrs(h->port()));
  // The order is taken from the packet itself, because `r->txt` only shows the order of Avahi's
  // own list.
  EXPECT_EQ(txt_on_the_wire(*c.name),
            (std::vector<std::string>{"fp=" + trust::hex(std::span(fp).first(8)), "os=Linux", "v=1", "addr=" + addr}));
  h->stop();
  fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(AvahiAnnounce, ANameTheDaemonAlreadyHoldsIsToldAsFailed) {
  const std::string name = "Mesa tomada " + std::to_string(::getpid());
  // Takes the name first and stays in scope to the end, so the name is still held when the host
  // asks for it.
  auto holder = announce::Announcer::start({"_quonix-desk._udp", name, "tomada.local.", 9, {}});
  if (!holder) GTEST_SKIP() << "sin avahi-daemon: " << holder.error().message;
  const auto dir = temp_dir("taken");
  host::HostConfig c;
  c.dir = dir;
  c.port = 0;
  c.name = name;
  Told told;
  auto h = host::start(c, std::make_shared<quon_remote::testing::FakePlatform>(), told.callback());
  ASSERT_TRUE(h) << h.error().message;
  // The host has started all the same: a refused name is reported as an event and not as an error
  // of start().
  EXPECT_EQ(told.wait(), R"(Announced state=failed reason="Local name collision")");
  h->stop();
  fs::remove_all(dir);
}

}  // namespace
