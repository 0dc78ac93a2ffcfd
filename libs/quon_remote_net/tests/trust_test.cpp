/*
 * Checks the list of paired phones as it is kept in memory and in its JSON file. A store is loaded
 * from a path, changed through upsert, remove or direct edits of its peers, and written back whole
 * by save. The tests fix the exact text written, which inputs load, and what happens to a file
 * that does not. The central rule is that a failed load must not cost the user the stored phones:
 * a damaged file is moved aside first, and if it cannot be moved or read, may_save turns false and
 * save refuses. The last test runs several writers against a reader.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "quon_remote_net/trust.hpp"

namespace fs = std::filesystem;
using quon_remote_net::trust::hex;
using quon_remote_net::trust::Peer;
using quon_remote_net::trust::TrustStore;

namespace {

// Gives each test its own directory, already created, with path_ naming a store file that does not
// exist until the test writes it.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quon-trust-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "phones.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed but does
  // not stop it.
  void write(std::string_view text) { ASSERT_TRUE(base::write_file_atomic(path_, text)); }
  // The marker text lets a missing file show up as a plain mismatch in a comparison, distinct from
  // an empty file.
  std::string read() { return base::read_file(path_).value_or("<missing>"); }
  // The names come in no defined order, so this suits directories expected to hold a single entry.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  fs::path path_;
};

// Consecutive bytes starting at the seed, wrapping after 255: fp_of(0xa0) runs from a0 to bf.
// Different seeds give different fingerprints.
std::array<uint8_t, 32> fp_of(uint8_t seed) {
  std::array<uint8_t, 32> fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(seed + i);
  return fp;
}

// Whole seconds since the epoch, the unit in which last_seen is stored.
uint64_t wall_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(TrustHex, LowerCaseTwoDigitsPerByte) {
  const std::array<uint8_t, 2> bytes = {0x0a, 0xff};
  EXPECT_EQ(hex(bytes), "0aff");
  EXPECT_EQ(hex({}), "");
  EXPECT_EQ(hex(fp_of(0)), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST_F(TrustStoreTest, WritesTheExactFile) {
  TrustStore store{path_, {}};
  ASSERT_TRUE(store.save());
  // An empty list stays on one line and the file ends without a newline; both are part of the
  // format fixed here.
  EXPECT_EQ(read(), "{\n  \"version\": 1,\n  \"peers\": []\n}");

  // The name holds an accented letter and quotation marks: the letter is written as it is, while
  // the quotes are escaped. Empty addrs and os are still written, not left out.
  store.peers.push_back(Peer{hex(fp_of(0xa0)), "Teléfono de \"Ana\"", {}, "", 1700000000});
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"fp\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",\n"
            "      \"name\": \"Teléfono de \\\"Ana\\\"\",\n"
            "      \"addrs\": [],\n"
            "      \"os\": \"\",\n"
            "      \"last_seen\": 1700000000\n"
            "    }\n"
            "  ]\n"
            "}");

  // A list with entries is spread over lines, one address on each, unlike the empty list above.
  store.peers[0].addrs = {"192.168.1.20:47820", "[fe80::1]:47820"};
  store.peers[0].os = "android";
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"fp\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",\n"
            "      \"name\": \"Teléfono de \\\"Ana\\\"\",\n"
            "      \"addrs\": [\n"
            "        \"192.168.1.20:47820\",\n"
            "        \"[fe80::1]:47820\"\n"
            "      ],\n"
            "      \"os\": \"android\",\n"
            "      \"last_seen\": 1700000000\n"
            "    }\n"
            "  ]\n"
            "}");
  // Closes the circle: what save wrote must load back equal, escapes and address order included.
  EXPECT_EQ(TrustStore::load(path_).peers, store.peers);
}

// Loading is all or nothing. In the "missing name" case the first peer is sound, yet no peer is
// returned, because a partial list saved later would drop the others for good.
TEST_F(TrustStoreTest, LoadsWhatItCanAndNothingElse) {
  const Peer full{"ab", "Ana", {"10.0.0.2:1", "10.0.0.3:1"}, "ios", 42};
  const Peer bare{"cd", "Bea", {}, "", 0};
  struct Case {
    // Names the case in the trace when an expectation fails.
    const char* what;
    // The limits are those of the integer types: version 4294967295 fits in 32 bits and loads,
    // 4294967296 does not, and 1.0 is refused for not being written as an integer. The number
    // itself is not compared, so version 7 loads. Unknown members are skipped, but a repeated one
    // is refused even when unknown.
    const char* text;
    // The peers expected, in file order. Empty also means that the file counts as damaged, so a
    // new row with no peers is checked for being set aside. The positional rows give a peer as an
    // array in the order fp, name, addrs, os, last_seen, and may mix with object peers.
    std::vector<Peer> want;
  } cases[] = {
      {"empty file", "", {}},
      {"null", "null", {}},
      {"bare array of one peer", R"([{"fp":"ab","name":"Ana"}])", {}},
      {"bare array of two peers", R"([{"fp":"ab","name":"Ana"},{"fp":"cd","name":"Bea"}])", {}},
      {"full peer",
       R"({"version":1,"peers":[{"fp":"ab","name":"Ana","addrs":["10.0.0.2:1","10.0.0.3:1"],"os":"ios","last_seen":42}]})",
       {full}},
      {"optional members absent", R"({"version":1,"peers":[{"fp":"cd","name":"Bea"}]})", {bare}},
      {"surrounding white space", " \n\t{\"version\":1,\"peers\":[{\"fp\":\"cd\",\"name\":\"Bea\"}]}\n ", {bare}},
      {"missing name", R"({"version":1,"peers":[{"fp":"cd","name":"Bea"},{"fp":"ab"}]})", {}},
      {"missing fp", R"({"version":1,"peers":[{"name":"Bea"}]})", {}},
      {"missing peers", R"({"version":1})", {}},
      {"missing version", R"({"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"version 7", R"({"version":7,"peers":[{"fp":"cd","name":"Bea"}]})", {bare}},
      {"largest version", R"({"version":4294967295,"peers":[{"fp":"cd","name":"Bea"}]})", {bare}},
      {"version beyond 32 bits", R"({"version":4294967296,"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"negative version", R"({"version":-1,"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"fractional version", R"({"version":1.0,"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"largest last_seen",
       R"({"version":1,"peers":[{"fp":"cd","name":"Bea","last_seen":18446744073709551615}]})",
       {Peer{"cd", "Bea", {}, "", UINT64_MAX}}},
      {"last_seen beyond 64 bits",
       R"({"version":1,"peers":[{"fp":"cd","name":"Bea","last_seen":18446744073709551616}]})",
       {}},
      {"negative last_seen", R"({"version":1,"peers":[{"fp":"cd","name":"Bea","last_seen":-5}]})", {}},
      {"null os", R"({"version":1,"peers":[{"fp":"cd","name":"Bea","os":null}]})", {}},
      {"address not a string", R"({"version":1,"peers":[{"fp":"cd","name":"Bea","addrs":["a",1]}]})", {}},
      {"peers not an array", R"({"version":1,"peers":{}})", {}},
      {"extra members", R"({"version":1,"x":[1,{"y":2}],"peers":[{"fp":"cd","extra":true,"name":"Bea"}]})", {bare}},
      {"duplicate member in a peer", R"({"version":1,"peers":[{"fp":"cd","name":"Bea","name":"Eva"}]})", {}},
      {"duplicate top member", R"({"version":1,"peers":[],"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"duplicate unknown member", R"({"version":1,"x":1,"x":2,"peers":[{"fp":"cd","name":"Bea"}]})", {}},
      {"trailing characters", R"({"version":1,"peers":[{"fp":"cd","name":"Bea"}]} x)", {}},
      {"two documents", R"({"version":1,"peers":[]}{"version":1,"peers":[]})", {}},
      {"positional form", R"([3,[["ab","Ana",["10.0.0.2:1","10.0.0.3:1"],"ios",42]]])", {full}},
      {"positional peers in the object",
       R"({"version":1,"peers":[["cd","Bea",[],"",0],{"fp":"ab","name":"Ana",
       "addrs":["10.0.0.2:1","10.0.0.3:1"],"os":"ios","last_seen":42}]})",
       {bare, full}},
      {"positional peer too short", R"([1,[["cd","Bea",[],""]]])", {}},
      {"positional top too long", R"([1,[],0])", {}},
      {"not JSON", "{version: 1}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Frees the first name for a set-aside copy. With the previous case's copy still there, the
    // next damaged file would go to phones.json.bad.1 and the check below would look at the wrong
    // one.
    fs::remove(dir_ / "phones.json.bad");
    write(c.text);
    const std::string before = read();
    auto store = TrustStore::load(path_);
    // The path is kept even when nothing loads, so that a later save knows where to write.
    EXPECT_EQ(store.path, path_);
    EXPECT_EQ(store.peers, c.want);
    if (c.want.empty()) {  // every such case is damaged: set aside whole, never rewritten
      EXPECT_EQ(base::read_file(dir_ / "phones.json.bad").value_or("<missing>"), before);
      EXPECT_FALSE(fs::exists(path_));
    } else {
      EXPECT_EQ(read(), before);  // loading never touches a good file
    }
  }

  // Does nothing when the last case was already moved aside, but keeps this check independent of
  // the order of the table. A missing file is an ordinary first start: empty list, same path.
  fs::remove(path_);
  auto missing = TrustStore::load(path_);
  EXPECT_EQ(missing.path, path_);
  EXPECT_TRUE(missing.peers.empty());
}

// One unreadable byte must not unpair every phone: the damaged file goes aside before anything can save over
// it, and when it cannot be moved the store refuses to save.
TEST_F(TrustStoreTest, DamagedFileIsSetAsideBeforeAnySave) {
  std::mutex mu;
  std::vector<std::string> warnings;
  // Collects the warnings the load logs, leaving out other levels. The lock keeps the list whole
  // should records arrive from more than one thread.
  base::logger::set_sink([&](const base::logger::Record& r) {
    std::lock_guard lock(mu);
    if (r.level == base::logger::Level::Warn) warnings.emplace_back(r.text);
  });
  const fs::path bad = dir_ / "phones.json.bad";
  const fs::path bad1 = dir_ / "phones.json.bad.1";
  // A complete document with one peer, followed by extra characters. The peer could be read, but
  // the tail makes the whole file count as damaged.
  const std::string damaged = R"({"version":1,"peers":[{"fp":"ab","name":"Ana"}]}\xff)";
  const Peer ana{"ab", "Ana", {}, "", 0};

  struct Case {
    const char* what;
    // Puts the directory into the state the case needs; it runs after the cleanup, just before the
    // load.
    std::function<void()> arrange;
    std::optional<fs::path> moved_to;  // none: could not be moved
  } cases[] = {
      {"malformed", [&] { write(damaged); }, bad},
      {"an older copy is kept",
       [&] {
         // The first name is taken by an earlier copy, which must not be overwritten, so the
         // damaged file has to go to the next name.
         ASSERT_TRUE(base::write_file_atomic(bad, "antiguo"));
         write(damaged);
       },
       bad1},
      {"every copy's name is taken",
       [&] {
         // A directory with something in it holds the plain name, and the loop below takes the
         // suffixes 1 to 99. With these 100 names gone the load gives up and leaves the file in
         // place.
         fs::create_directories(bad / "ocupado");
         for (int n = 1; n < 100; ++n)
           ASSERT_TRUE(base::write_file_atomic(dir_ / fmt::format("phones.json.bad.{}", n), "x"));
         write(damaged);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix covers the store and its set-aside copies. It takes remove_all because one of
    // them can be a directory that is not empty.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("phones.json")) fs::remove_all(e.path());
    warnings.clear();
    c.arrange();

    auto store = TrustStore::load(path_);
    EXPECT_TRUE(store.peers.empty());
    // Saving is allowed exactly when the damaged file was moved, since only then is there nothing
    // left at the path to lose.
    EXPECT_EQ(store.may_save, c.moved_to.has_value());
    // One warning for each load, naming the store's file and, if it was moved, where it went, so
    // the user can find it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(path_.string()), std::string::npos) << warnings[0];
    if (c.moved_to) {
      EXPECT_NE(warnings[0].find(c.moved_to->string()), std::string::npos) << warnings[0];
    }

    // Plays the user pairing a phone after the failed load, the moment at which a save would
    // replace the old list.
    store.peers.push_back(ana);
    auto saved = store.save();
    EXPECT_EQ(saved.has_value(), c.moved_to.has_value());
    if (c.moved_to) {
      EXPECT_EQ(TrustStore::load(path_).peers, std::vector<Peer>{ana});
      // Checked after the save: the copy still holds the damaged bytes, so nothing was lost by
      // writing the new file.
      EXPECT_EQ(base::read_file(*c.moved_to).value_or("<missing>"), damaged);
      if (*c.moved_to == bad1) {
        EXPECT_EQ(base::read_file(bad).value_or("<missing>"), "antiguo");
      }
    } else {
      // The refusal comes back as an ordinary I/O error, which callers handle like a failed write.
      EXPECT_EQ(saved.error().kind, base::ErrorKind::Io);
      EXPECT_EQ(read(), damaged);  // untouched
    }
  }
  base::logger::set_sink(nullptr);
}

// A read that fails (here every read gives EIO, as a network home that stopped answering) says nothing about the
// paired phones: the file stays where it is and no save replaces it, so they are all there once it reads again.
TEST_F(TrustStoreTest, AFileThatCannotBeReadStaysAndIsNotSavedOver) {
  // The link can be opened, but reading at offset 0 touches an address that is not mapped and
  // fails with EIO. This tells a failing read apart from a missing file and from damaged content.
  fs::create_symlink("/proc/self/mem", path_);
  auto store = TrustStore::load(path_);
  EXPECT_TRUE(store.peers.empty());
  EXPECT_FALSE(store.may_save);
  store.peers.push_back(Peer{"ab", "Ana", {}, "", 0});
  auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, base::ErrorKind::Io);
  // A save that put a new file in place would have replaced the link, so finding it still there
  // shows that nothing was written.
  EXPECT_TRUE(fs::is_symlink(path_));
  // No set-aside copy either: unlike damaged content, an unreadable file is not moved.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"phones.json"});
}

TEST_F(TrustStoreTest, SaveRewritesVersionAndDropsUnknownMembers) {
  // The members are out of order and two are unknown. The output puts them in the fixed order,
  // drops extra and note, and turns version 7 into 1.
  write(R"({"extra":0,"version":7,"peers":[{"os":"ios","fp":"cd","name":"Bea","note":"x","last_seen":9}]})");
  ASSERT_TRUE(TrustStore::load(path_).save());
  EXPECT_EQ(read(),
            "{\n  \"version\": 1,\n  \"peers\": [\n    {\n      \"fp\": \"cd\",\n      \"name\": \"Bea\",\n"
            "      \"addrs\": [],\n      \"os\": \"ios\",\n      \"last_seen\": 9\n    }\n  ]\n}");
}

TEST(TrustUpsert, MergesAPhoneAlreadyStored) {
  const std::string key = hex(fp_of(1));
  // The phone to update is second, so the test also shows that it is found by fingerprint and not
  // by position.
  TrustStore store{"phones.json",
                   {Peer{hex(fp_of(9)), "Otro", {"x"}, "ios", 5}, Peer{key, "Viejo", {"B", "C", "D"}, "android", 5}}};
  // New addresses come first, then the stored ones not among them: A, B joined with B, C, D gives
  // A, B, C, D.
  const std::vector<std::string> given = {"A", "B"};
  // The clock is read before and after the call, so last_seen is checked against a range and a
  // second ticking over in between does no harm.
  const uint64_t before = wall_seconds();
  store.upsert(fp_of(1), "Nuevo", "", given, wall_seconds());
  const uint64_t after = wall_seconds();

  ASSERT_EQ(store.peers.size(), 2u);
  const Peer& p = store.peers[1];
  EXPECT_EQ(p.fp, key);
  EXPECT_EQ(p.name, "Nuevo");
  EXPECT_EQ(p.addrs, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(p.os, "android");  // an empty os keeps the stored one
  EXPECT_GE(p.last_seen, before);
  EXPECT_LE(p.last_seen, after);
  EXPECT_EQ(store.peers[0], (Peer{hex(fp_of(9)), "Otro", {"x"}, "ios", 5}));

  // The reverse of the first call: a given os replaces the stored one, while an empty address list
  // leaves the stored addresses alone.
  store.upsert(fp_of(1), "Nuevo", "ios", {}, wall_seconds());
  EXPECT_EQ(store.peers[1].os, "ios");
  EXPECT_EQ(store.peers[1].addrs, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(TrustUpsert, CutsTheMergeAtTwelveOnlyForAStoredPhone) {
  // Distinct prefixes show which list each surviving address came from.
  std::vector<std::string> fresh, old, twenty;
  for (int i = 0; i < 10; ++i) fresh.push_back("n" + std::to_string(i));
  for (int i = 0; i < 5; ++i) old.push_back("o" + std::to_string(i));
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));

  TrustStore store{"phones.json", {Peer{hex(fp_of(1)), "A", old, "", 0}}};
  // 10 new and 5 stored addresses make 15, cut to 12: all the new ones stay, then o0 and o1, and
  // o2 to o4 fall off the end.
  store.upsert(fp_of(1), "A", "", fresh, wall_seconds());
  std::vector<std::string> want = fresh;
  want.push_back("o0");
  want.push_back("o1");
  EXPECT_EQ(store.peers[0].addrs, want);

  // This fingerprint is not stored yet, so the entry is appended with its 20 addresses uncut; the
  // limit applies to merging only.
  store.upsert(fp_of(2), "B", "", twenty, wall_seconds());
  ASSERT_EQ(store.peers.size(), 2u);
  EXPECT_EQ(store.peers[1].fp, hex(fp_of(2)));
  EXPECT_EQ(store.peers[1].name, "B");
  EXPECT_EQ(store.peers[1].addrs, twenty);
  EXPECT_EQ(store.peers[1].os, "");
}

// A file may hold the same fingerprint twice. An update stops at the first match and leaves the
// second entry as it was.
TEST(TrustUpsert, RefreshesOnlyTheFirstOfTwinEntries) {
  const std::string key = hex(fp_of(3));
  TrustStore store{"phones.json", {Peer{key, "uno", {}, "", 1}, Peer{key, "dos", {}, "", 2}}};
  store.upsert(fp_of(3), "tres", "", {}, wall_seconds());
  EXPECT_EQ(store.peers[0].name, "tres");
  EXPECT_EQ(store.peers[1], (Peer{key, "dos", {}, "", 2}));
}

// Unlike an update, removal must reach the twins too: one entry left behind would keep a forgotten
// phone paired. The other entries keep their order.
TEST(TrustRemove, RemovesEveryEntryOfTheFingerprint) {
  const std::string key = hex(fp_of(3));
  TrustStore store{
      "phones.json",
      {Peer{key, "uno", {}, "", 1}, Peer{"b", "b", {}, "", 0}, Peer{key, "dos", {}, "", 2}, Peer{"c", "c", {}, "", 0}}};
  EXPECT_TRUE(store.remove(fp_of(3)));
  ASSERT_EQ(store.peers.size(), 2u);
  EXPECT_EQ(store.peers[0].fp, "b");
  EXPECT_EQ(store.peers[1].fp, "c");
  // Nothing matches any more, so the result is false and the list stays the same.
  EXPECT_FALSE(store.remove(fp_of(3)));
  EXPECT_EQ(store.peers.size(), 2u);
}

TEST_F(TrustStoreTest, SaveCreatesTheDirectoryAndLeavesNoTemporary) {
  // Two levels of the path are missing, so the save has to create them.
  const fs::path nested = dir_ / "a" / "remote" / "phones.json";
  TrustStore store{nested, {}};
  store.upsert(fp_of(1), "Ana", "", {}, wall_seconds());
  ASSERT_TRUE(store.save());
  // The second save replaces an existing file, where the first made a new one; neither may leave a
  // temporary beside it.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(entries(nested.parent_path()), std::vector<std::string>{"phones.json"});
  EXPECT_EQ(TrustStore::load(nested).peers, store.peers);
}

TEST_F(TrustStoreTest, SaveFailureIsReportedAndKeepsTheStore) {
  // The store's path lies below a regular file, so its directory cannot be made. The error must
  // reach the caller, with both the peers in memory and the blocking file left as they were.
  write("no soy un directorio");
  TrustStore store{path_ / "phones.json", {Peer{"ab", "Ana", {}, "", 0}}};
  auto saved = store.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, base::ErrorKind::Io);
  EXPECT_EQ(store.peers.size(), 1u);
  EXPECT_EQ(read(), "no soy un directorio");
}

// The running host and a forget from the application can save at the same moment; every reader must still
// find one whole file, never a mix or a truncated one that would load as an empty store.
TEST_F(TrustStoreTest, ConcurrentSavesAlwaysLeaveAWholeFile) {
  constexpr int kWriters = 4;
  std::vector<TrustStore> stores;
  // The counts are 40, 47, 54 and 61. None is 0, so an empty store, which is what a truncated file
  // would load as, is recognised as a bad load.
  std::set<size_t> sizes;
  for (int w = 0; w < kWriters; ++w) {
    TrustStore s{path_, {}};
    const size_t count = 40 + static_cast<size_t>(w) * 7;
    // Each name is 200 copies of the writer's own letter. That makes the file over ten kilobytes,
    // so a partial write has room to show, and lets the reader tell whose file it got.
    for (size_t i = 0; i < count; ++i)
      s.peers.push_back(Peer{hex(fp_of(static_cast<uint8_t>(i))),
                             std::string(200, static_cast<char>('a' + w)),
                             {"10.0.0." + std::to_string(i) + ":47820"},
                             "ios",
                             i});
    sizes.insert(count);
    stores.push_back(std::move(s));
  }
  // The file must exist before the reader starts, or a first load of a missing file would count as
  // bad.
  ASSERT_TRUE(stores[0].save());

  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0}, failed_saves{0}, loads{0};
  std::vector<std::thread> writers;
  // Each thread saves its own copy of the store, so the file at the path is the only thing the
  // writers compete for besides the atomic counters.
  for (const auto& s : stores)
    writers.emplace_back([&, s] {
      for (int i = 0; i < 30; ++i)
        if (!s.save()) ++failed_saves;
    });
  std::thread reader([&] {
    while (!done) {
      const auto got = TrustStore::load(path_);
      ++loads;
      // Checking the count first also guarantees at least one peer, which the front() call below
      // needs.
      if (!sizes.contains(got.peers.size()))
        ++bad_loads;
      else {
        // A whole file of one writer: every name from that same writer.
        const char mark = got.peers.front().name.front();
        for (const auto& p : got.peers)
          if (p.name.front() != mark) ++bad_loads;
      }
    }
  });
  // The order matters: the reader loops until done is set, so joining it first would wait forever,
  // and setting done earlier would leave some of the saves unread.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad_loads, 0);
  EXPECT_GT(loads, 0);
  EXPECT_TRUE(sizes.contains(TrustStore::load(path_).peers.size()));
  // No temporary is left, and no set-aside copy either: one would mean that a load during the race
  // had taken the file for damaged.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"phones.json"});
}

}  // namespace
