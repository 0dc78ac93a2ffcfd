// The paired-phone list the UI shows: read from a real trust store, most recently seen first, stably.
#include "remote.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "quon_remote_net/trust.hpp"

namespace quon_app_lib::remote {
namespace {

namespace fs = std::filesystem;

// Owns a new directory for one test and removes it with its contents at the end. mkdtemp writes
// the final name into its argument, hence the writable array.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/quon-paired-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Consecutive bytes from the seed, so fp_of(1) is 1, 2, up to 32 and different seeds give
// different fingerprints.
std::array<uint8_t, 32> fp_of(uint8_t seed) {
  std::array<uint8_t, 32> fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(seed + i);
  return fp;
}

TEST(RemotePaired, OrdersByLastSeenStablyAndWritesCompactJson) {
  TempDir dir;
  EXPECT_TRUE(paired(dir.path).empty());  // no "phones.json" yet
  EXPECT_EQ(serialize_paired({}), "[]");

  auto store = quon_remote_net::trust::TrustStore::load(dir.path / "phones.json");
  // Two pairs tie, phones 1 and 4 at 9 and phones 0 and 2 at 5; each pair must keep its stored
  // order.
  const uint64_t seen[] = {5, 9, 5, 1, 9};
  for (uint8_t i = 0; i < std::size(seen); ++i) {
    store.upsert(fp_of(i), "Teléfono " + std::to_string(i), "", {}, seen[i]);
  }
  // paired() reads the file, not this object, so the store must be saved first.
  ASSERT_TRUE(store.save());

  const auto id = [](uint8_t seed) { return quon_remote_net::trust::hex(fp_of(seed)); };
  const std::vector<PairedPhone> want = {
      {id(1), "Teléfono 1", 9}, {id(4), "Teléfono 4", 9}, {id(0), "Teléfono 0", 5},
      {id(2), "Teléfono 2", 5}, {id(3), "Teléfono 3", 1},
  };
  const auto got = paired(dir.path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(serialize_paired(std::span(got).first(1)),
            R"([{"id":")" + id(1) + R"(","name":"Teléfono 1","lastSeen":9}])");
}

}  // namespace
}  // namespace quon_app_lib::remote
