/*
 * Exercises the updater from reading a manifest to installing a package, against a local HTTP
 * server, a fake application, a fake clock and shell scripts that take the place of pkexec and
 * dpkg-query. Fixture publishes signed releases and runs checks on them; PackageWay adds an
 * installed program that the user may not write. The scripts record what they were given in files,
 * which the tests read afterwards. PATH and the log sink belong to the whole process, so the
 * helpers that change them put them back on destruction and have to be destroyed in reverse order
 * of creation.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "shell/context.hpp"
#include "testing/fake_app.hpp"
#include "testing/http_server.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"
#include "updater/system_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = quon_app_lib::updater;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::HttpAnswer;
using quon_app_lib::testing::HttpServer;

std::string b64(std::string_view bytes) {
  // The length macro counts the terminating zero byte, so the string is made that long and then
  // cut back to the text.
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
  // Eight random bytes, drawn apart from the key itself. They go into both the public key and the
  // signatures, so two TestKeys differ in id and verify reports "another key" before it tries any
  // signature.
  std::string id;

  TestKey() {
    // libsodium has to be initialised before it makes keys or random bytes. A failure here aborts
    // the run, since no test could sign anything.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }

  // base64 of the public-key file, as the settings hold it.
  std::string public_key() const {
    // The inner line holds 2 + 8 + 32 = 42 bytes, which is 56 base64 characters. The zeros in the
    // comment line need not match the id, because the parser looks at the start of that line
    // alone.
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
    // Holds what gets signed: the content itself, or its 64-byte digest when prehashed.
    std::string signed_part(content);
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr,
                         0);
      signed_part.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::string sig = sign_raw(signed_part);
    std::string trusted = "timestamp:1700000000\tfile:quonix";
    // The global signature is made over the real comment even when another one is shown. Such a
    // file passes the package check and fails at the global one, so a test can reach that second
    // check by itself.
    std::string global = sign_raw(sig + trusted);
    return b64("untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + shown_comment.value_or(trusted) + "\n" + b64(global) + "\n");
  }
};

// The arguments go into the JSON text without escaping, so they must hold no quotes or
// backslashes. The text has to end in the three closing braces, because with_deb looks for them to
// find the end of the platform entry.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version": ")" + version + R"(", "notes": "Arreglos", "pub_date": "2026-12-01T10:00:00Z",)" +
         R"( "platforms": {"linux-x86_64": {"url": ")" + url + R"(", "signature": ")" + signature + R"("}}})";
}

struct UpdaterLogged {
  base::logger::Level level;
  std::string text;
  // Left out of the comparison below, so expected lines can be written without a time; a test that
  // cares about the time reads this field directly.
  uint64_t at_ns = 0;
  friend bool operator==(const UpdaterLogged& a, const UpdaterLogged& b) {
    return a.level == b.level && a.text == b.text;
  }
};

// Records the updater's log lines, stamped with `clock` when given.
class LogCapture {
 public:
  explicit LogCapture(base::Clock* clock = nullptr) {
    // The sink keeps a pointer to this object, which is why the destructor must clear it. The
    // class has to stay in place while it captures, and lines from other targets are dropped so
    // that exact comparisons of the list hold.
    base::logger::set_sink([this, clock](const base::logger::Record& r) {
      if (r.target != "quon_app_lib::updater") return;
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, std::string(r.text), clock ? clock->now_ns() : 0});
    });
  }
  ~LogCapture() { base::logger::set_sink({}); }
  std::vector<UpdaterLogged> lines() const {
    // Returns a copy made under the lock, so a line logged from another thread cannot change the
    // list while a test walks it.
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
  std::vector<UpdaterLogged> lines_;
};

constexpr auto kInfo = base::logger::Level::Info;
// The literal is split after the escape because E is a hexadecimal digit: written in one piece,
// the escape would swallow it. The bytes are merely content to sign and compare, and no test runs
// them.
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
  // Captures the fixture's address, so a Fixture must not be copied or moved after construction.
  // The payload is recorded as it arrives, in JSON: the version 0.2.0 shows up with its quotes.
  updater::Emitter emit = [this](std::string_view name, std::string_view payload) -> base::Result<void> {
    events.emplace_back(name, payload);
    return {};
  };

  Fixture() {
    // The server has to exist before its address can be written into the settings; the member
    // order above takes care of that.
    settings.endpoints = {server.url("/desktop/latest.json")};
    settings.public_key = key.public_key();
  }

  // Serves `version` at its own address, signed by `key`.
  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    // A path per version lets a test tell from the request list which package was fetched.
    std::string path = "/paquetes/quonix-" + version;
    // The last field is the length to announce. Left empty here; tests set it to claim more bytes
    // than the body has.
    server.set(path, HttpAnswer{200, bytes, std::nullopt});
    server.set("/desktop/latest.json", HttpAnswer{200, manifest(version, server.url(path), signature), std::nullopt});
  }
  // The version is appended to the bytes, so packages of different versions differ and a test can
  // tell which one is pending.
  void offer(const std::string& version) { offer(version, kPackage + version, key.signature(kPackage + version)); }

  // The running version is fixed at 0.1.0, and every expectation about newer or older releases
  // counts from it.
  base::Result<void> check() { return updater::check(settings, "0.1.0", updates, emit); }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

// The whole successful path, once per signature algorithm: nothing ready before the check, then
// the release kept with its bytes, one event, and two log lines around the download.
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
    // Two requests, the manifest first. The Accept header differs between them, which shows which
    // kind of answer each one asked for.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].accept, "application/json");
    EXPECT_EQ(requests[1].path, "/paquetes/quonix-0.2.0");
    EXPECT_EQ(requests[1].accept, "application/octet-stream");
  }
}

// A check that finds the pending version again stops after the manifest: no second download, no
// log line, no event. A newer version goes through the full path and takes its place.
TEST(Updater, PendingVersionIsNotFetchedAgainAndANewerOneReplacesIt) {
  Fixture f;
  LogCapture log;
  f.offer("0.2.0");
  ASSERT_TRUE(f.check());
  // Requests, log and events of the first check are cleared so that the expectations below speak
  // of the second one alone.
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

// Equal precedence counts as success and logs that this version is the latest; 0.1.0+git.5 is
// equal because build metadata is ignored. A manifest without an entry for this machine gets the
// same result. A lower version is an error, and 0.1.0-rc.1 is lower, since a pre-release ranks
// below its release.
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
      EXPECT_EQ(log.lines(), (std::vector<UpdaterLogged>{{kInfo, "actualización: 0.1.0 es la última"}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(log.lines().empty());
    }
    // In each case the manifest is the single request: the comparison is made before any package
    // is fetched.
    EXPECT_EQ(f.paths(), std::vector<std::string>{"/desktop/latest.json"});
    EXPECT_FALSE(f.updates.pending);
    EXPECT_TRUE(f.events.empty());
  }
}

// Each fault strikes while an earlier release is already pending. The check must fail with the
// expected text and leave the pending release, the emitted events and the files under the
// application's folder as they were.
TEST(Updater, FaultsLeavePendingEventsAndFilesAlone) {
  TestKey other;
  const struct {
    const char* name;
    std::function<void(Fixture&)> serve;
    std::string error_part;
  } cases[] = {
      {"flipped byte",
       [](Fixture& f) {
         // The signature is made first and the byte changed after it. Index 3 is the F of the
         // header, which becomes G; the length stays the same, so the transfer succeeds and the
         // signature check is what fails.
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
         // Announces 100 bytes more than it sends, so curl sees the connection close early and
         // names the missing count.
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
         // 300 MiB are 314572800 bytes, above the limit of 268435456 (256 MiB). The body itself is
         // tiny, so the refusal has to come from the announced length.
         f.server.set("/paquetes/quonix-0.3.0", HttpAnswer{200, kPackage, uint64_t(300) << 20});
       },
       "la descarga supera 268435456 bytes"},
      {"plain http to another host",
       [](Fixture& f) {
         // The manifest arrives from the local server as usual, but the package address in it is
         // plain http to a host that is not loopback. The error names that address.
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
         // The JSON breaks off after the first key, so the parser fails. The expected part is the
         // common prefix of manifest faults, not the parser's own wording.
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
    // Version 0.2.0 is below the 0.3.0 that the cases offer, so the check gets as far as the
    // download. The address and signature are fillers; what matters is that the version and bytes
    // survive.
    updates.pending = std::make_shared<const updater::Pending>(
        updater::Pending{{"0.2.0", "", "", "https://x/q", "sig"}, "kept bytes"});
    c.serve(f);
    // Collects path names and no contents: it notices files that were added or removed, such as a
    // partial download, but not a changed one.
    auto files = [&] {
      std::set<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(fake.root())) out.insert(e.path().string());
      return out;
    };
    // Taken after the server is set up and just before the check, so any difference comes from the
    // check.
    auto before = files();

    auto r = updater::check(app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    ASSERT_TRUE(updates.pending);
    EXPECT_EQ(updates.pending->release.version, "0.2.0");
    EXPECT_EQ(updates.pending->bytes, "kept bytes");
    // This check runs through the application handle, so events would show up in the fake
    // application and not in the fixture's own list.
    EXPECT_TRUE(fake.emitted().empty());
    EXPECT_EQ(files(), before);
  }
}

// The server offers a good 0.2.0 each time, so the broken setting is the one reason to fail. The
// empty request list shows that the endpoint and the public key are both examined before the
// network is used.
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
  // Standard input comes from /dev/null, so a prompt of the tool fails at once and cannot hang the
  // test. The arguments go through a shell without quoting here; callers have to quote what needs
  // it.
  return std::system(("minisign " + args + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// A file that cannot be read gives an empty text, which then fails the caller's comparison with
// the expected content.
std::string read_file_text(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : std::string();
}

// TestKey and the parser could share the same misreading of the format. Keys and signatures
// written by the real tool guard against that, so this test needs minisign installed.
TEST(Updater, PackageSignedByTheMinisignTool) {
  FakeApp fake;  // a directory of our own
  const fs::path dir = fake.root();
  // -G makes a key pair and -W leaves the secret key without a password, so no prompt appears here
  // or when signing below.
  ASSERT_TRUE(run_minisign("-G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string()));
  ASSERT_TRUE(base::write_file_atomic(dir / "quonix", kPackage));
  ASSERT_TRUE(
      run_minisign("-S -s " + (dir / "k.key").string() + " -m " + (dir / "quonix").string() + " -t 'quonix 0.2.0'"));

  Fixture f;
  LogCapture log;
  f.settings.public_key = b64(read_file_text(dir / "k.pub"));
  // The file has 113 bytes: a 55-character comment line and a 56-character key line, each with its
  // newline. Base64 turns 113 bytes into 38 groups of 4, hence 152.
  EXPECT_EQ(f.settings.public_key.size(), 152u);
  f.offer("0.2.0", kPackage, b64(read_file_text(dir / "quonix.minisig")));
  auto r = f.check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(updater::ready(f.updates), "0.2.0");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"actualización: bajando 0.2.0 (esta es 0.1.0)",
                                                   "actualización: 0.2.0 lista para instalar"}));
  EXPECT_EQ(f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.2.0\""}}));
}

// Thrown from the sleep hook to get out of the updater's loop, which the tests run on their own
// thread with a fake clock.
struct StopLoop {};

// The wait is counted from the end of a check, not from its start. The fake clock makes hours pass
// at once, and each announcement adds 50 s so that the two ways of counting would give different
// times.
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
  // The first announcement (0.2.0) puts 0.3.0 on the server, and the second (0.3.0) puts 0.0.9
  // there. The third check therefore fails and announces nothing.
  fake.on_emit([&](const Emitted&) {
    announced_at.push_back(clock.now_ns() - start);
    clock.advance_secs(50);
    f.offer(announced_at.size() == 1 ? "0.3.0" : "0.0.9");
  });
  clock.on_sleep([&](uint64_t) {
    // The fourth sleep follows the third check, so three full checks have run when the loop is
    // left. That sleep is already in the recorded list, which is why four are expected below.
    if (clock.sleeps().size() == 4) throw StopLoop{};
  });
  f.offer("0.2.0");
  EXPECT_THROW(updater::spawn(app, clock), StopLoop);

  EXPECT_EQ(clock.sleeps_secs(), (std::vector<double>{8, 21600, 21600, 21600}));
  const uint64_t s = 1'000'000'000;
  // The first check starts at 8 s and ends at 58 s; 21600 s later, at 21658 s, the second one
  // announces.
  EXPECT_EQ(announced_at, (std::vector<uint64_t>{8 * s, (8 + 50 + 21600) * s}));
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            (UpdaterLogged{base::logger::Level::Warn, "actualización: la versión 0.0.9 no es más nueva que 0.1.0"}));
  // The second check ends at 21708 s, so the third runs, and logs its failure, at 43308 s.
  EXPECT_EQ(lines.back().at_ns - start, (8 + 50 + 21600 + 50 + 21600) * s);
  // The older offer did not displace the release that was already waiting.
  EXPECT_EQ(updater::ready(app), "0.3.0");
}

// With no server configured the check fails, but the loop goes on to its second sleep. The failure
// shows up as one warning, not as an exception out of the thread.
TEST(Updater, ThreadLogsAFailedCheckAtWarn) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<quon_app_lib::context::Context>();  // the default build: no update server
  app.manage_new<updater::Updates>();
  base::testing::FakeClock clock;
  LogCapture log;
  clock.on_sleep([&](uint64_t) {
    // The second sleep comes after the first check, so exactly one check has run.
    if (clock.sleeps().size() == 2) throw StopLoop{};
  });
  EXPECT_THROW(updater::spawn(app, clock), StopLoop);
  EXPECT_EQ(log.lines(), (std::vector<UpdaterLogged>{{base::logger::Level::Warn,
                                                      "actualización: el actualizador no está configurado: no hay "
                                                      "dirección del servidor"}}));
}

// A real executable whose content differs from the test packages, so a later comparison shows
// whether it was overwritten.
fs::path copy_of_an_executable(const fs::path& dir) {
  fs::path target = dir / "quonix";
  fs::copy_file("/bin/true", target);
  return target;
}

// Starts without a pending release, where both ways to install must refuse and ask for no restart.
// Then a release is put in place by hand and installed over the program, in a folder that must
// hold nothing else afterwards.
TEST(Updater, InstallWritesThePackageOverTheExecutableAndRestarts) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<updater::Updates>();
  const fs::path dir = fake.root() / "bin";
  fs::create_directories(dir);
  const fs::path exe = copy_of_an_executable(dir);

  EXPECT_EQ(updater::ready(app), std::nullopt);
  EXPECT_EQ(updater::installed(app), fs::path());
  EXPECT_EQ(updater::install(app, exe), std::unexpected(std::string("no hay una actualización lista")));
  EXPECT_EQ(updater::install_update_task(app), std::unexpected(std::string("no hay una actualización lista")));
  EXPECT_FALSE(fake.restart_requested());

  LogCapture log;
  // Placed directly, without a check, so the address and signature can stay empty: this way of
  // installing writes the waiting bytes over the program and does not need them.
  app.state<updater::Updates>().pending =
      std::make_shared<const updater::Pending>(updater::Pending{{"0.2.0", "", "", "", ""}, kPackage});
  // A fixed umask makes the expected mode 0755 independent of the environment. It applies to the
  // whole process, so it is put back right after the install.
  mode_t old = ::umask(022);
  auto r = updater::install(app, exe);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file_text(exe), kPackage);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask removes the file-type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path());
  // The program is the folder's sole entry, so no temporary file of the replacement stayed behind.
  EXPECT_EQ(left, std::vector<fs::path>{exe});
  EXPECT_TRUE(fake.restart_requested());
  EXPECT_EQ(updater::installed(app), exe);  // what the restart starts
  EXPECT_EQ(updater::ready(app), "0.2.0");  // installing keeps it
  EXPECT_EQ(log.lines(), (std::vector<UpdaterLogged>{{kInfo, "actualización: instalando 0.2.0"}}));
}

TEST(Updater, InstallIntoAnUnwritableDirectoryFailsWithTheSystemsText) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<updater::Updates>();
  app.state<updater::Updates>().pending =
      std::make_shared<const updater::Pending>(updater::Pending{{"0.2.0", "", "", "", ""}, kPackage});
  fs::path exe;
  // Permission bits do not stop root, so as root the target lies under /sys, where no such file
  // can be created. Any other user gets a folder that they own but may not write.
  if (::geteuid() == 0) {
    exe = "/sys/quonix";  // refused even to root
  } else {
    fs::path dir = fake.root() / "ro";
    fs::create_directories(dir);
    exe = copy_of_an_executable(dir);
    // The folder is closed and not the file: without write permission on it, no new file can be
    // put beside the program or renamed over it.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  LogCapture log;
  auto r = updater::install(app, exe);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(std::strerror(EACCES)), std::string::npos) << r.error();
  EXPECT_FALSE(fake.restart_requested());
  EXPECT_EQ(updater::installed(app), fs::path());
  // The first line announces the installation and the second reports its failure with the same
  // text that the caller receives.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1],
            (UpdaterLogged{base::logger::Level::Warn, "actualización: no se pudo instalar: " + r.error()}));
  if (::geteuid() != 0) {
    // Write permission returns to the folder so that its content can be removed when the fake
    // application cleans up.
    fs::permissions(exe.parent_path(), fs::perms::owner_all);
    EXPECT_NE(read_file_text(exe), kPackage);
  }
}

// Checks neighbouring pairs in both directions, then that build metadata makes no difference, then
// a list of texts that are not versions.
TEST(UpdaterVersion, SemanticPrecedence) {
  // Each is below the next.
  const char* ordered[] = {
      "0.0.9",      "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11",
      "0.1.0-rc.1", "0.1.0",       "0.2.0",         "0.10.0",           "1.0.0",      "10.0.0"};
  // Stops one before the end because each step also reads the following entry. Pairs such as
  // beta.2 and beta.11, or 0.2.0 and 0.10.0, would come out reversed under plain text order.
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
  // Among these are too few and too many numbers, leading zeros in the core and in a numeric
  // pre-release identifier, empty identifiers after a dash, a plus or between two dots, and a
  // number that does not fit in 64 bits.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3+", "1.2.x",
                          "1.2.3-a..b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(updater::manifest::parse_version(bad)) << bad;
  }
}

TEST(UpdaterDownload, BodyGrowingPastTheLimitIsRefused) {
  HttpServer server;
  HttpAnswer unannounced{200, std::string(100, 'x'), std::nullopt};
  // Without an announced length the limit can be noticed only while the body arrives, unlike the
  // case of the announced 300 MiB.
  unannounced.no_length = true;
  server.set("/p", unannounced);
  // The limit is inclusive: 100 bytes pass under a limit of 100 and fail under 99.
  auto whole = updater::download::get(server.url("/p"), "application/octet-stream", 100);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 100u);
  auto over = updater::download::get(server.url("/p"), "application/octet-stream", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, base::ErrorKind::Limit);
  EXPECT_EQ(over.error().message, "la descarga supera 99 bytes: " + server.url("/p"));
}

// Plain http is accepted for loopback hosts alone, with or without a port. One refused case has a
// host name that merely begins like a loopback address, so comparing a prefix of the host would
// not be enough. Other schemes fail even for a loopback host.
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

// A folder of our own programs that is the whole PATH while it lives (each script sets its own).
class FakeToolsPath {
 public:
  explicit FakeToolsPath(const fs::path& bin) : bin_(bin) {
    // The folder becomes the entire PATH, so a tool that was not added cannot be found, even when
    // the machine has it installed.
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  // Puts back the PATH seen at construction. When two of these overlap, the later one must go
  // first, or PATH would end up at a folder that belongs to a finished test.
  ~FakeToolsPath() { ::setenv("PATH", saved_path_.c_str(), 1); }
  FakeToolsPath(const FakeToolsPath&) = delete;
  FakeToolsPath& operator=(const FakeToolsPath&) = delete;

  // Puts the shell script `body` there as `name`.
  void add(const std::string& name, const std::string& body) const {
    // The script sets its own PATH because it inherits the one with just the fake tools, where
    // cat, cp and stat are missing. Mode 0755 lets it be executed.
    EXPECT_TRUE(base::write_file_atomic(bin_ / name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, 0755));
  }

 private:
  fs::path bin_;
  std::string saved_path_;
};

// A pkexec of our own on PATH: it records its arguments, the mode and owner of the folder holding the file it was
// given, and the file's bytes, then ends with `status`. Without `present`, PATH holds no pkexec at all. With `hold`,
// it says it started and then waits for release() (at most 20 s) before it ends.
class FakePkexec {
 public:
  FakePkexec(const fs::path& root, int status, bool present = true, bool hold = false)
      : path_(root / "bin"), record_(root / "pkexec") {
    fs::create_directories(record_);
    // PATH already points at the folder by now, so leaving here without a script means that
    // looking up pkexec fails.
    if (!present) return;
    std::string wait;
    if (hold) {
      // Writes the "started" mark and then polls for "go", 2000 times at 0.01 s, about 20 s. The
      // upper bound lets the script end even if the test stops before calling release.
      wait = ": > '" + (record_ / "started").string() + "'\n" + "i=0\nwhile [ ! -e '" + (record_ / "go").string() +
             "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n";
    }
    // The third argument is the package file, after the dpkg path and -i. Its bytes and the
    // folder's mode and owner are recorded while the script runs, because the installer removes
    // the folder afterwards. This happens before the optional wait, so the record is complete once
    // started() is true.
    path_.add("pkexec", "printf '%s\\n' \"$@\" > '" + (record_ / "args").string() + "'\n" +
                            "stat -c '%a %u' \"$(dirname \"$3\")\" > '" + (record_ / "dir").string() + "'\n" +
                            "cp \"$3\" '" + (record_ / "package").string() + "'\n" + wait + "exit " +
                            std::to_string(status) + "\n");
  }

  // The arguments are the first thing the script writes, so this file shows that it ran whatever
  // its exit status.
  bool ran() const { return fs::exists(record_ / "args"); }
  bool started() const { return fs::exists(record_ / "started"); }
  void release() const { EXPECT_TRUE(base::write_file_atomic(record_ / "go", "", 0644)); }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(read_file_text(record_ / "args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir() const { return read_file_text(record_ / "dir"); }
  std::string package() const { return read_file_text(record_ / "package"); }

 private:
  FakeToolsPath path_;
  fs::path record_;
};

// A dpkg-query of our own on PATH: it records its arguments and answers `list` on its standard output with
// `status` (1: the package is not installed, which it says on its standard error).
class FakeDpkgQuery {
 public:
  FakeDpkgQuery(const fs::path& root, const std::string& list, int status = 0)
      : path_(root / "bin"), record_(root / "dpkg-query") {
    fs::create_directories(record_);
    // The list goes through a file and cat, so its content needs no shell quoting and may be
    // longer than a command line allows.
    EXPECT_TRUE(base::write_file_atomic(record_ / "list", list, 0644));
    // The list is printed even when the status is not 0, so a test can show that a listed program
    // does not count if the tool fails. The second argument is the package name, after -L.
    path_.add("dpkg-query", "printf '%s\\n' \"$@\" > '" + (record_ / "args").string() + "'\n" + "cat '" +
                                (record_ / "list").string() + "'\n" +
                                (status != 0 ? "echo \"dpkg-query: package '$2' is not installed\" >&2\n" : "") +
                                "exit " + std::to_string(status) + "\n");
  }

  std::string args() const { return read_file_text(record_ / "args"); }

 private:
  FakeToolsPath path_;
  fs::path record_;
};

// The file list of a package holding `program`, as `dpkg-query -L` writes it.
std::string file_list_with(const fs::path& program) {
  return "/.\n/usr\n/usr/bin\n" + program.string() + "\n/usr/share/doc/quon-app/copyright\n";
}

const std::string kDeb = "!<arch>\ndebian-binary   the quon-app package 0.2.0\n";

// The manifest `text` with `entry` (JSON) as its platform's Debian package.
std::string with_deb(std::string text, const std::string& entry) {
  // The manifest ends in three braces: the platform entry, "platforms" and the whole object.
  // Inserting before the first of them puts the new member inside the platform entry.
  text.insert(text.rfind("}}}"), R"(, "deb": )" + entry);
  return text;
}

// An application whose program file the user may not write (mode 0555) in `folder`, the installed package (which
// owns that file when `owned`, else only /usr/bin/quonix), a server offering 0.2.0 with both the program and the
// Debian package, and an empty folder for the installation's private directory.
struct PackageWay {
  FakeApp fake;
  AppHandle app = fake.handle();
  Fixture f;
  fs::path exe;
  fs::path scratch = fake.root() / "tmp";
  // Built late, inside the constructor, because its list needs the path of the program, which does
  // not exist before then.
  std::optional<FakeDpkgQuery> dpkg_query;

  explicit PackageWay(bool owned = true, const std::string& folder = "usr") {
    app.manage_new<updater::Updates>();
    fs::create_directories(fake.root() / folder);
    exe = copy_of_an_executable(fake.root() / folder);
    // Mode 0555 takes the write bit from everybody. The updater's decision goes by that bit and
    // makes no exception for root, so the tests take the same path under either user.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(scratch);
    // The fake dpkg-query shares the folder "bin" under the same root with a FakePkexec made
    // later, so both tools are on PATH together.
    dpkg_query.emplace(fake.root(), file_list_with(owned ? exe : fs::path("/usr/bin/quonix")));
  }

  // Offers `version`: the program at its address, and `deb` with `signature` as the Debian package.
  void offer(const std::string& deb, const std::string& signature, const std::string& version = "0.2.0") {
    // The program and the Debian package have different bytes, addresses and signatures, so a test
    // can tell from any of them which one the updater took.
    const std::string program = kPackage + version;
    f.server.set("/paquetes/quonix-" + version, HttpAnswer{200, program, std::nullopt});
    f.server.set("/paquetes/quon-app_" + version + "_amd64.deb", HttpAnswer{200, deb, std::nullopt});
    serve(with_deb(manifest(version, f.server.url("/paquetes/quonix-" + version), f.key.signature(program)),
                   R"({"url": ")" + deb_url(version) + R"(", "signature": ")" + signature + "\"}"));
  }
  // Serves 0.2.0 with `entry` as its Debian package.
  void offer_deb_entry(const std::string& entry) {
    // Nothing is served at the program's address. These cases have to fail on the "deb" entry
    // before any package is requested.
    serve(with_deb(manifest("0.2.0", f.server.url("/p"), f.key.signature(kPackage)), entry));
  }
  void serve(const std::string& text) { f.server.set("/desktop/latest.json", HttpAnswer{200, text, std::nullopt}); }
  void offer() { offer(kDeb, f.key.signature(kDeb)); }
  std::string deb_url(const std::string& version = "0.2.0") const {
    return f.server.url("/paquetes/quon-app_" + version + "_amd64.deb");
  }

  base::Result<void> check() {
    // The way to install is worked out before the check and passed in, since it decides which of
    // the two packages is downloaded.
    return updater::check(f.settings, "0.1.0", app.state<updater::Updates>(), f.emit, updater::install_kind(exe));
  }
  std::expected<void, std::string> install() { return updater::install(app, exe, scratch); }
  bool scratch_empty() const { return fs::is_empty(scratch); }
};

// Walks one program through several modes. The decision depends on the write bit of the class the
// user belongs to: 0600 is writable for the owner, while 0507 is not, although others may write.
TEST(UpdaterPackage, TheWayFollowsWhetherTheUserMayWriteTheProgram) {
  FakeApp fake;
  const fs::path exe = copy_of_an_executable(fake.root());
  FakeDpkgQuery dpkg_query(fake.root(), file_list_with(exe));
  using P = fs::perms;
  const struct {
    P mode;
    updater::Install way;
  } cases[] = {
      {P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, updater::Install::Program},
      {P::owner_read | P::owner_write, updater::Install::Program},
      {P::owner_read | P::owner_exec | P::group_read | P::group_exec | P::others_read | P::others_exec,
       updater::Install::DebianPackage},
      // The owner's bits decide for the owner, even when others may write.
      {P::owner_read | P::owner_exec | P::others_all, updater::Install::DebianPackage},
  };
  for (const auto& c : cases) {
    fs::permissions(exe, c.mode);
    EXPECT_EQ(updater::install_kind(exe), c.way) << static_cast<int>(c.mode);
  }
  EXPECT_EQ(dpkg_query.args(), "-L\nquon-app\n");
  // A file that does not exist cannot be examined, so it counts as not writable, and it is not in
  // the list either; that leaves Unmanaged.
  EXPECT_EQ(updater::install_kind(fake.root() / "absent"), updater::Install::Unmanaged);
}

// The program is not writable in any of these cases, so the answer rests on the package's file
// list alone. Ownership needs an exact whole line, a zero exit status and a list within the limit;
// whatever falls short of that counts as not owned.
TEST(UpdaterPackage, OnlyAProgramOfTheInstalledPackageTakesThePackageWay) {
  FakeApp fake;
  const fs::path exe = copy_of_an_executable(fake.root());
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read);
  // As long as the limit by itself, so together with the program's line the list is over it. The
  // program stands on the first line, which shows that a cut-off list is refused even when the
  // match was already read.
  const std::string big(updater::system_package::kFileListMaxBytes, 'x');
  const struct {
    const char* name;
    std::optional<std::string> list;  // none: no dpkg-query on PATH
    int status;
    updater::Install way;
  } cases[] = {
      {"listed", file_list_with(exe), 0, updater::Install::DebianPackage},
      {"the package's program is elsewhere", file_list_with("/usr/bin/quonix"), 0, updater::Install::Unmanaged},
      {"only lines that begin or end alike",
       "/.\n" + exe.string() + ".orig\n " + exe.string() + "\n" + exe.parent_path().string() + "\n", 0,
       updater::Install::Unmanaged},
      {"the package is not installed", "", 1, updater::Install::Unmanaged},
      {"dpkg-query fails after listing it", file_list_with(exe), 2, updater::Install::Unmanaged},
      {"a list longer than the limit", exe.string() + "\n" + big, 0, updater::Install::Unmanaged},
      {"no dpkg-query", std::nullopt, 0, updater::Install::Unmanaged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the scripts of one case out of the next one's PATH.
    const fs::path root = fake.root() / std::to_string(n++);
    std::optional<FakeDpkgQuery> dpkg_query;
    std::optional<FakeToolsPath> empty;
    if (c.list) {
      dpkg_query.emplace(root, *c.list, c.status);
    } else {
      // Points PATH at an empty folder, so starting dpkg-query itself fails.
      empty.emplace(root / "bin");
    }
    EXPECT_EQ(updater::install_kind(exe), c.way);
  }
}

// The whole package way: the check downloads the Debian package instead of the program, and the
// install hands a private copy of it to pkexec.
TEST(UpdaterPackage, AProgramTheUserMayNotWriteGetsTheDebianPackageThroughPkexec) {
  PackageWay w;
  LogCapture log;
  w.offer();
  ASSERT_EQ(updater::install_kind(w.exe), updater::Install::DebianPackage);
  auto checked = w.check();
  ASSERT_TRUE(checked) << checked.error().message;
  // Only the package was fetched, and it waits verified.
  EXPECT_EQ(w.f.paths(), (std::vector<std::string>{"/desktop/latest.json", "/paquetes/quon-app_0.2.0_amd64.deb"}));
  auto& updates = w.app.state<updater::Updates>();
  ASSERT_TRUE(updates.pending);
  EXPECT_EQ(updates.pending->how, updater::Install::DebianPackage);
  EXPECT_EQ(updates.pending->bytes, kDeb);
  EXPECT_EQ(w.f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.2.0\""}}));

  // Made after the check, so what it records comes from the install.
  FakePkexec pkexec(w.fake.root(), 0);
  log.clear();
  auto installed = w.install();
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(pkexec.ran());
  auto args = pkexec.args();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "/usr/bin/dpkg");
  EXPECT_EQ(args[1], "-i");
  // The file is the verified package, in a directory of ours that nobody else may enter, made for this install
  // under the scratch folder and gone afterwards.
  EXPECT_EQ(fs::path(args[2]).parent_path().parent_path(), w.scratch);
  EXPECT_EQ(pkexec.dir(), "700 " + std::to_string(::geteuid()) + "\n");
  EXPECT_EQ(pkexec.package(), kDeb);
  EXPECT_TRUE(w.scratch_empty());
  EXPECT_TRUE(w.fake.restart_requested());
  EXPECT_EQ(updater::installed(w.app), w.exe);                    // the package's program, which the restart starts
  // The fake pkexec installs nothing, so an unchanged program shows that the updater did not write
  // to it itself.
  EXPECT_EQ(read_file_text(w.exe), read_file_text("/bin/true"));  // dpkg's to replace, never written by us
  EXPECT_EQ(log.lines(), (std::vector<UpdaterLogged>{{kInfo, "actualización: instalando 0.2.0"}}));
}

// pkexec's 126 and 127, and its absence, give the user a way to install by hand; another status is
// a plain failure with dpkg's number. The log gets the readable reason in each case.
TEST(UpdaterPackage, RefusedOrMissingPkexecLeavesEverythingAndSaysHowToInstallByHand) {
  const struct {
    const char* name;
    int status;
    bool present;
    std::string by_hand;  // empty: a plain failure
    std::string logged;
  } cases[] = {
      {"the user refused", 126, true, "refused", "pkexec no autorizó la instalación"},
      {"pkexec could not ask", 127, true, "unavailable",
       "pkexec no está o no pudo pedir la contraseña de administrador"},
      {"no pkexec", 0, false, "unavailable", "pkexec no está o no pudo pedir la contraseña de administrador"},
      {"dpkg failed", 1, true, "", "dpkg -i terminó con el estado 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageWay w;
    w.offer();
    ASSERT_TRUE(w.check());
    FakePkexec pkexec(w.fake.root(), c.status, c.present);
    LogCapture log;
    auto installed = w.install();
    ASSERT_FALSE(installed);
    if (c.by_hand.empty()) {
      // A plain failure returns the reason as text, while the others return a JSON object with the
      // reason, the address and a command. The window that shows the error has to tell the two
      // apart.
      EXPECT_EQ(installed.error(), c.logged);
    } else {
      auto why = base::parse_json(installed.error());
      ASSERT_TRUE(why) << installed.error();
      // The command names the file as it is called at the end of the download address, which is
      // the name it would have after a download by hand.
      EXPECT_EQ(*why, (base::Json{{"byHand", c.by_hand},
                                  {"url", w.deb_url()},
                                  {"command", "sudo apt install ./quon-app_0.2.0_amd64.deb"}}));
    }
    // With a fake pkexec on PATH it must have been started, so the results above come from its
    // exit status and not from an earlier fault.
    EXPECT_EQ(pkexec.ran(), c.present);
    EXPECT_EQ(log.lines().back(),
              (UpdaterLogged{base::logger::Level::Warn, "actualización: no se pudo instalar: " + c.logged}));
    // Still ready, unchanged; the program as it was; nothing left behind; no restart.
    EXPECT_EQ(updater::ready(w.app), "0.2.0");
    EXPECT_EQ(w.app.state<updater::Updates>().pending->bytes, kDeb);
    EXPECT_EQ(read_file_text(w.exe), read_file_text("/bin/true"));
    EXPECT_EQ(updater::install_kind(w.exe), updater::Install::DebianPackage);
    EXPECT_TRUE(w.scratch_empty());
    EXPECT_FALSE(w.fake.restart_requested());
  }
}

// The way falls to Unmanaged, and the check then fetches the program and not the Debian package.
// The install refuses with a command for the user, without trying pkexec.
TEST(UpdaterPackage, AProgramNoInstalledPackageOwnsIsInstalledByHand) {
  // A program the user may not write that the package did not put there (as `cmake --install` under /usr/local
  // leaves it): dpkg would install /usr/bin/quonix and leave this one as it is.
  const struct {
    const char* folder;
    bool quoted;  // whether the command names the program between single quotes
  } cases[] = {
      {"local/bin", false},
      {"Mis programas/it's", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    PackageWay w(false, c.folder);
    w.offer();
    EXPECT_EQ(updater::install_kind(w.exe), updater::Install::Unmanaged);
    auto checked = w.check();
    ASSERT_TRUE(checked) << checked.error().message;
    // The program was fetched and verified, as for a program of one's own, and is announced.
    EXPECT_EQ(w.f.paths(), (std::vector<std::string>{"/desktop/latest.json", "/paquetes/quonix-0.2.0"}));
    EXPECT_EQ(w.f.events, (std::vector<std::pair<std::string, std::string>>{{"quon://update", "\"0.2.0\""}}));

    FakePkexec pkexec(w.fake.root(), 0);
    LogCapture log;
    auto installed = w.install();
    ASSERT_FALSE(installed);
    std::string shown = w.exe.string();
    if (c.quoted) {
      // Inside single quotes a shell cannot escape a quote, so it is closed, an escaped quote is
      // added, and it is opened again: it's becomes 'it'\''s'. The folder name also has a space,
      // which needs the quotes as well.
      size_t quote = shown.find('\'');
      shown = "'" + shown.substr(0, quote) + "'\\''" + shown.substr(quote + 1) + "'";
    }
    auto why = base::parse_json(installed.error());
    ASSERT_TRUE(why) << installed.error();
    EXPECT_EQ(*why, (base::Json{{"byHand", "unmanaged"},
                                {"url", w.f.server.url("/paquetes/quonix-0.2.0")},
                                {"command", "sudo install -m 0755 ./quonix-0.2.0 " + shown}}));
    EXPECT_EQ(log.lines().back(),
              (UpdaterLogged{base::logger::Level::Warn, "actualización: no se pudo instalar: " + w.exe.string() +
                                                            " no se puede escribir y no es del paquete instalado"}));
    EXPECT_FALSE(pkexec.ran());
    EXPECT_FALSE(w.fake.restart_requested());
    // No program is recorded as installed, yet the release stays ready, so the user can be offered
    // it again.
    EXPECT_EQ(updater::installed(w.app), fs::path());
    EXPECT_EQ(updater::ready(w.app), "0.2.0");
    EXPECT_EQ(read_file_text(w.exe), read_file_text("/bin/true"));
  }
}

// Holds one installation inside pkexec and meanwhile asks for the ready version, starts a second
// install and runs a check that finds a newer release. If any of these waited for the first
// install to end, its deadline below would pass.
TEST(UpdaterPackage, AnInstallationHoldsNothingTheWindowsOrASecondInstallWaitFor) {
  PackageWay w;
  w.offer();
  ASSERT_TRUE(w.check());
  auto& updates = w.app.state<updater::Updates>();
  FakePkexec pkexec(w.fake.root(), 0, true, true);
  auto first = std::async(std::launch::async, [&] { return updater::install_file(updates, w.exe, w.scratch); });
  // Polls for at most 10 s, so the steps below begin with the install known to be inside pkexec.
  for (int i = 0; i < 2000 && !pkexec.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(pkexec.started());

  // While pkexec asks for the password: the windows' question is answered, a second install is told at once, and
  // a newer download may take the pending place.
  auto asked = std::async(std::launch::async, [&] { return updater::ready(updates); });
  auto second = std::async(std::launch::async, [&] { return updater::install_file(updates, w.exe, w.scratch); });
  // Shorter than the roughly 20 s that the script holds on. A call blocked by the install would
  // still be waiting after 5 s and be caught here.
  const auto soon = std::chrono::seconds(5);
  EXPECT_EQ(asked.wait_for(soon), std::future_status::ready);
  EXPECT_EQ(second.wait_for(soon), std::future_status::ready);
  const std::string newer_deb = kDeb + "0.3.0";
  auto newer = std::async(std::launch::async, [&] {
    w.offer(newer_deb, w.f.key.signature(newer_deb), "0.3.0");
    return w.check();
  });
  EXPECT_EQ(newer.wait_for(soon), std::future_status::ready);
  // Must come before the first result is read, as that call waits for the script to end.
  pkexec.release();

  EXPECT_EQ(asked.get(), "0.2.0");
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ya se está instalando una actualización");
  EXPECT_EQ(refused.error().by_hand, updater::ByHand::No);
  EXPECT_TRUE(newer.get());
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message;
  // The first install went on with the package it started with, although 0.3.0 took the pending
  // place in the meantime.
  EXPECT_EQ(pkexec.package(), kDeb);
  EXPECT_EQ(updater::ready(updates), "0.3.0");
  EXPECT_EQ(updates.pending->bytes, newer_deb);
  EXPECT_EQ(updater::installed(updates), w.exe);
  EXPECT_TRUE(w.scratch_empty());
}

TEST(UpdaterPackage, AFlippedByteNeverReachesPkexec) {
  // Flipped on the way (the check refuses it) or in the waiting bytes after the check (the install checks the
  // file it wrote again).
  for (bool after_check : {false, true}) {
    SCOPED_TRACE(after_check ? "after the check" : "in the download");
    PackageWay w;
    std::string flipped = kDeb;
    // Index 12 is the a of "debian", just past the 8-byte archive header; flipping its lowest bit
    // keeps the length.
    flipped[12] ^= 0x01;
    // The signature belongs to the unflipped package in both rounds; what differs is the moment at
    // which the bytes stop matching it.
    w.offer(after_check ? kDeb : flipped, w.f.key.signature(kDeb));
    auto checked = w.check();
    if (after_check) {
      ASSERT_TRUE(checked) << checked.error().message;
      auto& pending = w.app.state<updater::Updates>().pending;
      // The pending release is shared as constant, so it is copied, changed and put back as a new
      // object.
      updater::Pending changed = *pending;
      changed.bytes = flipped;
      pending = std::make_shared<const updater::Pending>(std::move(changed));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, "la firma no corresponde al paquete");
      EXPECT_EQ(updater::ready(w.app), std::nullopt);
    }
    FakePkexec pkexec(w.fake.root(), 0);
    auto installed = w.install();
    ASSERT_FALSE(installed);
    // After a refused download nothing is pending, so the install has nothing to work on. In the
    // other round it is the verification of the written file that stops it, with the same text as
    // the check.
    EXPECT_EQ(installed.error(), after_check ? "la firma no corresponde al paquete" : "no hay una actualización lista");
    EXPECT_FALSE(pkexec.ran());
    EXPECT_TRUE(w.scratch_empty());
    EXPECT_FALSE(w.fake.restart_requested());
  }
}

// Faults in the manifest's Debian entry for a program that takes the package way. The updater does
// not fall back to the plain program, even when the manifest offers one.
TEST(UpdaterPackage, CheckFaultsOfThePackageWay) {
  const struct {
    const char* name;
    std::function<void(PackageWay&)> serve;
    std::string error_part;
  } cases[] = {
      {"no Debian package in the manifest", [](PackageWay& w) { w.f.offer("0.2.0"); },
       "el manifiesto no ofrece un paquete de Debian para linux-x86_64"},
      {"Debian package over plain http",
       [](PackageWay& w) { w.offer_deb_entry(R"({"url": "http://192.0.2.1/q.deb", "signature": "AAAA"})"); },
       "el paquete no viene por https: http://192.0.2.1/q.deb"},
      {"\"deb\" without a signature", [](PackageWay& w) { w.offer_deb_entry(R"({"url": "https://x/q.deb"})"); },
       "\"deb\" no tiene \"url\" y \"signature\" de texto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageWay w;
    c.serve(w);
    auto r = w.check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    // The faults are found from the manifest alone, before any package is requested.
    EXPECT_EQ(w.f.paths(), std::vector<std::string>{"/desktop/latest.json"});
    EXPECT_EQ(updater::ready(w.app), std::nullopt);
  }
}

}  // namespace
