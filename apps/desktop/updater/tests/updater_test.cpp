#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "shell/context.hpp"
#include "testing/fake_app.hpp"
#include "testing/http_server.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = quon_app_lib::updater;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::HttpAnswer;
using quon_app_lib::testing::HttpServer;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair made here, and signature files made with it.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }

  // base64 of the public-key file, as the settings hold it.
  std::string public_key() const {
    std::string line = b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return b64("untrusted comment: minisign public key 0000000000000000\n" + line + "\n");
  }

  std::string sign_raw(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // base64 of a signature file of `content`: "ED" over its BLAKE2b-512, or "Ed" over the bytes.
  // With `shown_comment`, the file shows that trusted comment instead of the one signed.
  std::string signature(std::string_view content, bool prehashed = true,
                        std::optional<std::string> shown_comment = std::nullopt) const {
    std::string signed_part(content);
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr,
                         0);
      signed_part.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::string sig = sign_raw(signed_part);
    std::string trusted = "timestamp:1700000000\tfile:quonix";
    std::string global = sign_raw(sig + trusted);
    return b64("untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + shown_comment.value_or(trusted) + "\n" + b64(global) + "\n");
  }
};

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version": ")" + version + R"(", "notes": "Arreglos", "pub_date": "2026-12-01T10:00:00Z",)" +
         R"( "platforms": {"linux-x86_64": {"url": ")" + url + R"(", "signature": ")" + signature + R"("}}})";
}

struct Logged {
  base::logger::Level level;
  std::string text;
  uint64_t at_ns = 0;
  friend bool operator==(const Logged& a, const Logged& b) { return a.level == b.level && a.text == b.text; }
};

// Records the updater's log lines, stamped with `clock` when given.
class LogCapture {
 public:
  explicit LogCapture(base::Clock* clock = nullptr) {
    base::logger::set_sink([this, clock](const base::logger::Record& r) {
      if (r.target != "quon_app_lib::updater") return;
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, std::string(r.text), clock ? clock->now_ns() : 0});
    });
  }
  ~LogCapture() { base::logger::set_sink({}); }
  std::vector<Logged> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Logged> lines_;
};

constexpr auto kInfo = base::logger::Level::Info;
const std::string kPackage =
    "\x7f"
    "ELF the quonix package 0.2.0\n";

// A server offering releases, the settings pointing at it, and what the checks emitted.
struct Fixture {
  HttpServer server;
  TestKey key;
  quon_app_lib::context::UpdaterSettings settings;
  updater::Updates updates;
  std::vector<std::pair<std::string, std::string>> events;
  updater::Emitter emit = [this](std::string_view name, std::string_view payload) -> base::Result<void> {
    events.emplace_back(name, payload);
    return {};
  };

  Fixture() {
    settings.endpoints = {server.url("/desktop/latest.json")};
    settings.public_key = key.public_key();
  }

  // Serves `version` at its own address, signed by `key`.
  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    std::string path = "/paquetes/quonix-" + version;
    server.set(path, HttpAnswer{200, bytes, std::nullopt});
    server.set("/desktop/latest.json", HttpAnswer{200, manifest(version, server.url(path), signature), std::nullopt});
  }
  void offer(const std::string& version) { offer(version, kPackage + version, key.signature(kPackage + version)); }

  base::Result<void> check() { return updater::check(settings, "0.1.0", updates, emit); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

TEST(Updater, NewerReleaseSignedByUsIsDownloadedKeptAndAnnounced) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    Fixture f;
    LogCapture log;
    f.offer("0.2.0", kPackage, f.key.signature(kPackage, prehashed));
    EXPECT_EQ(updater::ready(f.updates), std::nullopt);
    ASSERT_TRUE(f.check()) << f.check().error().message;
    ASSERT_TRUE(f.updates.pending);
    EXPECT_EQ(f.updates.pending->release.version, "0.2.0");
    EXPECT_EQ(f.updates.pending->release.notes, "Arreglos");
    EXPECT_EQ(f.updates.pending->bytes, kPackage);
    EXPECT_EQ(updater::ready(f.updates), "0.2.0");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"actualización: bajando 0.2.0 (esta es 0.1.0)",
                                                     "actualización: 0.2.0 lista para instalar"}));
    EXPECT_EQ(f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.2.0\""}}));
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].accept, "application/json");
    EXPECT_EQ(requests[1].path, "/paquetes/quonix-0.2.0");
    EXPECT_EQ(requests[1].accept, "application/octet-stream");
  }
}

TEST(Updater, PendingVersionIsNotFetchedAgainAndANewerOneReplacesIt) {
  Fixture f;
  LogCapture log;
  f.offer("0.2.0");
  ASSERT_TRUE(f.check());
  f.server.clear_requests();
  log.clear();
  f.events.clear();

  ASSERT_TRUE(f.check());  // 0.2.0 again
  EXPECT_EQ(f.paths(), std::vector<std::string>{"/desktop/latest.json"});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(updater::ready(f.updates), "0.2.0");

  f.offer("0.3.0");
  ASSERT_TRUE(f.check());
  EXPECT_EQ(updater::ready(f.updates), "0.3.0");
  EXPECT_EQ(f.updates.pending->bytes, kPackage + "0.3.0");
  EXPECT_EQ(f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.3.0\""}}));
}

TEST(Updater, SameOrOlderOrNoReleaseDownloadsNothing) {
  const std::string no_entry = R"({"version": "0.2.0", "platforms": {"windows-x86_64": {"url": "https://x/q",)"
                               R"( "signature": "AAAA"}}})";
  const struct {
    const char* name;
    std::string version;  // empty: the manifest `no_entry`
    std::string error;    // empty: the check succeeds
  } cases[] = {
      {"same version", "0.1.0", ""},
      {"same version, other build", "0.1.0+git.5", ""},
      {"no package for this machine", "", ""},
      {"older", "0.0.9", "la versión 0.0.9 no es más nueva que 0.1.0"},
      {"pre-release of the running one", "0.1.0-rc.1", "la versión 0.1.0-rc.1 no es más nueva que 0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogCapture log;
    if (c.version.empty()) {
      f.server.set("/desktop/latest.json", HttpAnswer{200, no_entry, std::nullopt});
    } else {
      f.offer(c.version);
    }
    auto r = f.check();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(log.lines(), (std::vector<Logged>{{kInfo, "actualización: 0.1.0 es la última"}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(f.paths(), std::vector<std::string>{"/desktop/latest.json"});
    EXPECT_FALSE(f.updates.pending);
    EXPECT_TRUE(f.events.empty());
  }
}

TEST(Updater, FaultsLeavePendingEventsAndFilesAlone) {
  TestKey other;
  const struct {
    const char* name;
    std::function<void(Fixture&)> serve;
    std::string error_part;
  } cases[] = {
      {"flipped byte",
       [](Fixture& f) {
         std::string bytes = kPackage + "0.3.0";
         std::string sig = f.key.signature(bytes);
         bytes[3] ^= 0x01;
         f.offer("0.3.0", bytes, sig);
       },
       "la firma no corresponde al paquete"},
      {"trusted comment changed",
       [](Fixture& f) { f.offer("0.3.0", kPackage, f.key.signature(kPackage, true, "timestamp:1\tfile:quonix")); },
       "la firma global no corresponde al comentario de confianza"},
      {"another key", [&](Fixture& f) { f.offer("0.3.0", kPackage, other.signature(kPackage)); },
       "la firma es de otra clave"},
      {"body cut short",
       [](Fixture& f) {
         f.offer("0.3.0");
         f.server.set("/paquetes/quonix-0.3.0", HttpAnswer{200, kPackage, kPackage.size() + 100});
       },
       "transfer closed with 100 bytes remaining"},
      {"404",
       [](Fixture& f) {
         f.offer("0.3.0");
         f.server.set("/paquetes/quonix-0.3.0", HttpAnswer{404, "no", std::nullopt});
       },
       "Download request failed with status: 404"},
      {"300 MiB announced",
       [](Fixture& f) {
         f.offer("0.3.0");
         f.server.set("/paquetes/quonix-0.3.0", HttpAnswer{200, kPackage, uint64_t(300) << 20});
       },
       "la descarga supera 268435456 bytes"},
      {"plain http to another host",
       [](Fixture& f) {
         f.server.set(
             "/desktop/latest.json",
             HttpAnswer{200, manifest("0.3.0", "http://192.0.2.1/quonix", f.key.signature(kPackage)), std::nullopt});
       },
       "el paquete no viene por https: http://192.0.2.1/quonix"},
      {"manifest 500",
       [](Fixture& f) {
         f.server.set("/desktop/latest.json", HttpAnswer{500, "", std::nullopt});
       },
       "Download request failed with status: 500"},
      {"manifest not JSON",
       [](Fixture& f) {
         f.server.set("/desktop/latest.json", HttpAnswer{200, "{\"version\": ", std::nullopt});
       },
       "el manifiesto de la versión no es válido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fake;
    const AppHandle app = fake.handle();
    auto ctx = std::make_shared<quon_app_lib::context::Context>();
    Fixture f;
    ctx->updater = f.settings;
    app.manage(ctx);
    app.manage_new<updater::Updates>();
    auto& updates = app.state<updater::Updates>();
    updates.pending = updater::Pending{{"0.2.0", "", "", "https://x/q", "sig"}, "kept bytes"};
    c.serve(f);
    auto files = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(fake.root())) out.insert(e.path().string());
      return out;
    };
    auto before = files();

    auto r = updater::check(app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    ASSERT_TRUE(updates.pending);
    EXPECT_EQ(updates.pending->release.version, "0.2.0");
    EXPECT_EQ(updates.pending->bytes, "kept bytes");
    EXPECT_TRUE(fake.emitted().empty());
    EXPECT_EQ(files(), before);
  }
}

TEST(Updater, ConfigurationFaultsFailBeforeAnyRequest) {
  const struct {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string error_part;
  } cases[] = {
      {"no endpoint", [](Fixture& f) { f.settings.endpoints.clear(); }, "no hay dirección del servidor"},
      {"no key", [](Fixture& f) { f.settings.public_key.clear(); }, "no hay clave pública"},
      {"key not base64", [](Fixture& f) { f.settings.public_key = "not base64!"; }, "no es una clave minisign"},
      {"plain http endpoint", [](Fixture& f) { f.settings.endpoints = {"http://192.0.2.1/desktop/latest.json"}; },
       "el paquete no viene por https: http://192.0.2.1/desktop/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.offer("0.2.0");
    c.change(f);
    auto r = f.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    EXPECT_TRUE(f.server.requests().empty());
  }
}

// Runs the `minisign` tool; false when it fails.
bool run_minisign(const std::string& args) {
  return std::system(("minisign " + args + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

std::string read_text(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : std::string();
}

TEST(Updater, PackageSignedByTheMinisignTool) {
  FakeApp fake;  // a directory of our own
  const fs::path dir = fake.root();
  ASSERT_TRUE(run_minisign("-G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string()));
  ASSERT_TRUE(base::write_file_atomic(dir / "quonix", kPackage));
  ASSERT_TRUE(
      run_minisign("-S -s " + (dir / "k.key").string() + " -m " + (dir / "quonix").string() + " -t 'quonix 0.2.0'"));

  Fixture f;
  LogCapture log;
  f.settings.public_key = b64(read_text(dir / "k.pub"));
  EXPECT_EQ(f.settings.public_key.size(), 152u);
  f.offer("0.2.0", kPackage, b64(read_text(dir / "quonix.minisig")));
  auto r = f.check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(updater::ready(f.updates), "0.2.0");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"actualización: bajando 0.2.0 (esta es 0.1.0)",
                                                   "actualización: 0.2.0 lista para instalar"}));
  EXPECT_EQ(f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.2.0\""}}));
}

struct StopLoop {};

TEST(Updater, ThreadChecksAfter8sThen21600sAfterEachCheckEnds) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  Fixture f;
  auto ctx = std::make_shared<quon_app_lib::context::Context>();
  ctx->updater = f.settings;
  app.manage(ctx);
  app.manage_new<updater::Updates>();
  base::testing::FakeClock clock;
  const uint64_t start = clock.now_ns();
  LogCapture log(&clock);

  // Each announcement takes 50 s of the check and puts the next release on the server; the third check meets
  // an older one.
  std::vector<uint64_t> announced_at;
  fake.on_emit([&](const Emitted&) {
    announced_at.push_back(clock.now_ns() - start);
    clock.advance_secs(50);
    f.offer(announced_at.size() == 1 ? "0.3.0" : "0.0.9");
  });
  clock.on_sleep([&](uint64_t) {
    if (clock.sleeps().size() == 4) throw StopLoop{};
  });
  f.offer("0.2.0");
  EXPECT_THROW(updater::spawn(app, clock), StopLoop);

  EXPECT_EQ(clock.sleeps_secs(), (std::vector<double>{8, 21600, 21600, 21600}));
  const uint64_t s = 1'000'000'000;
  EXPECT_EQ(announced_at, (std::vector<uint64_t>{8 * s, (8 + 50 + 21600) * s}));
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            (Logged{base::logger::Level::Warn, "actualización: la versión 0.0.9 no es más nueva que 0.1.0"}));
  EXPECT_EQ(lines.back().at_ns - start, (8 + 50 + 21600 + 50 + 21600) * s);
  EXPECT_EQ(updater::ready(app), "0.3.0");
}

TEST(Updater, ThreadLogsAFailedCheckAtWarn) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<quon_app_lib::context::Context>();  // the default build: no update server
  app.manage_new<updater::Updates>();
  base::testing::FakeClock clock;
  LogCapture log;
  clock.on_sleep([&](uint64_t) {
    if (clock.sleeps().size() == 2) throw StopLoop{};
  });
  EXPECT_THROW(updater::spawn(app, clock), StopLoop);
  EXPECT_EQ(log.lines(), (std::vector<Logged>{{base::logger::Level::Warn,
                                               "actualización: el actualizador no está configurado: no hay "
                                               "dirección del servidor"}}));
}

fs::path copy_of_an_executable(const fs::path& dir) {
  fs::path target = dir / "quonix";
  fs::copy_file("/bin/true", target);
  return target;
}

TEST(Updater, InstallWritesThePackageOverTheExecutableAndRestarts) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<updater::Updates>();
  const fs::path dir = fake.root() / "bin";
  fs::create_directories(dir);
  const fs::path exe = copy_of_an_executable(dir);

  EXPECT_EQ(updater::ready(app), std::nullopt);
  EXPECT_EQ(updater::install(app, exe), std::unexpected(std::string("no hay una actualización lista")));
  EXPECT_EQ(updater::install_update_task(app), std::unexpected(std::string("no hay una actualización lista")));
  EXPECT_FALSE(fake.restart_requested());

  LogCapture log;
  app.state<updater::Updates>().pending = updater::Pending{{"0.2.0", "", "", "", ""}, kPackage};
  mode_t old = ::umask(022);
  auto r = updater::install(app, exe);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(exe), kPackage);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{exe});
  EXPECT_TRUE(fake.restart_requested());
  EXPECT_EQ(updater::ready(app), "0.2.0");  // installing keeps it
  EXPECT_EQ(log.lines(), (std::vector<Logged>{{kInfo, "actualización: instalando 0.2.0"}}));
}

TEST(Updater, InstallIntoAnUnwritableDirectoryFailsWithTheSystemsText) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<updater::Updates>();
  app.state<updater::Updates>().pending = updater::Pending{{"0.2.0", "", "", "", ""}, kPackage};
  fs::path exe;
  if (::geteuid() == 0) {
    exe = "/sys/quonix";  // refused even to root
  } else {
    fs::path dir = fake.root() / "ro";
    fs::create_directories(dir);
    exe = copy_of_an_executable(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  LogCapture log;
  auto r = updater::install(app, exe);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(std::strerror(EACCES)), std::string::npos) << r.error();
  EXPECT_FALSE(fake.restart_requested());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], (Logged{base::logger::Level::Warn, "actualización: no se pudo instalar: " + r.error()}));
  if (::geteuid() != 0) {
    fs::permissions(exe.parent_path(), fs::perms::owner_all);
    EXPECT_NE(read_text(exe), kPackage);
  }
}

TEST(UpdaterVersion, SemanticPrecedence) {
  // Each is below the next.
  const char* ordered[] = {
      "0.0.9",      "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11",
      "0.1.0-rc.1", "0.1.0",       "0.2.0",         "0.10.0",           "1.0.0",      "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = updater::manifest::parse_version(ordered[i]);
    auto b = updater::manifest::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_EQ(updater::manifest::precedence(*a, *b), std::strong_ordering::less) << ordered[i];
    EXPECT_EQ(updater::manifest::precedence(*b, *a), std::strong_ordering::greater) << ordered[i];
  }
  auto plain = updater::manifest::parse_version("1.2.3");
  auto built = updater::manifest::parse_version("1.2.3+build.7");
  ASSERT_TRUE(plain && built);
  EXPECT_EQ(updater::manifest::precedence(*plain, *built), std::strong_ordering::equal);
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3+", "1.2.x",
                          "1.2.3-a..b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(updater::manifest::parse_version(bad)) << bad;
  }
}

TEST(UpdaterDownload, BodyGrowingPastTheLimitIsRefused) {
  HttpServer server;
  HttpAnswer unannounced{200, std::string(100, 'x'), std::nullopt};
  unannounced.no_length = true;
  server.set("/p", unannounced);
  auto whole = updater::download::get(server.url("/p"), "application/octet-stream", 100);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 100u);
  auto over = updater::download::get(server.url("/p"), "application/octet-stream", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, base::ErrorKind::Limit);
  EXPECT_EQ(over.error().message, "la descarga supera 99 bytes: " + server.url("/p"));
}

TEST(UpdaterDownload, OnlyHttpsOrLoopbackHttp) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://updates.example.com/desktop/latest.json", true},
      {"http://127.0.0.1:8080/desktop/latest.json", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://192.0.2.1/quonix", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://updates.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::download::allowed(c.url), c.ok) << c.url;
}

}  // namespace
