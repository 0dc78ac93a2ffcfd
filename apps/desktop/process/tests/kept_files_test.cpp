// The one rule of every file the application keeps ("workspace.json", "mocap.json", "espacio.json", the phone
// link's "phones.json", the glasses' gyro-bias memory): a file that is too large, is not UTF-8 or does not parse
// goes aside before anything is saved over it, to "<name>.bad" or the first free "<name>.bad.N", with one warning
// naming both paths; the defaults apply and the next save writes a fresh file. A file that cannot be read at all
// stays where it is and nothing is saved over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/unique.hpp"
#include "quon_io/head.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/trust.hpp"
#include "space/saved_space.hpp"
#include "store/files.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "vorta/profiles.hpp"

namespace {

namespace fs = std::filesystem;
using quon_app_lib::testing::FakeApp;

// One of the five files: where it is, a good text of it, the most bytes it may hold, how the application loads it
// (true when the defaults apply), saves it next, and whether a saved text is a good file.
struct KeptFile {
  std::string name;
  fs::path path;
  std::string good;
  size_t max_bytes = 0;
  std::function<bool()> load_gives_defaults;
  std::function<void()> save;
  std::function<bool()> saved_reads_back;
};

// A head of its own whose glasses have the serial `key` and whose gyro bias has learned something to keep.
auto head_with_memory(const fs::path& glasses, const std::string& key) {
  auto head =
      quon_io::head::Head::spawn(vorta::profiles::profile_for(vorta::profiles::Model::EpsonMoverioBt40), glasses,
                                 quon_io::head::Io{std::make_shared<base::testing::FakeClock>(),
                                                   std::make_shared<quon_io::testing::FakeBackend>()});
  head->device_key.with([&](auto& k) { k = key; });
  head->tracker.with([&](auto& t) { t.tracker.bias.restore(key, std::nullopt); });
  return head;
}

class KeptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      if (r.level == base::logger::Level::Warn) warnings_.emplace_back(r.text);
      if (r.level == base::logger::Level::Error) errors_.emplace_back(r.text);
    });
  }
  void TearDown() override { base::logger::set_sink({}); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  void forget_warnings() {
    std::lock_guard lock(mu_);
    warnings_.clear();
    errors_.clear();
  }

  FakeApp fake_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
};

TEST_F(KeptFiles, EveryDamageGoesAsideUnderAFreeNameAndTheNextSaveWritesAFreshFile) {
  namespace settings = quon_app_lib::settings;
  namespace space = quon_app_lib::space;
  namespace monitors = quon_render::monitors;
  auto app = fake_.handle();
  const fs::path data = fake_.data_home() / "com.quonix.desktop";
  std::vector<KeptFile> files;

  // "workspace.json".
  settings::Settings followed;
  followed.follow = true;
  files.push_back(KeptFile{
      "workspace.json", data / "workspace.json", settings::workspace_settings_text(followed), 1 << 20,
      [&] {
        auto loaded = settings::read_workspace_settings(app);
        return !loaded.value && loaded.may_save && settings::load_workspace_settings(app) == settings::Settings{};
      },
      [&] { settings::save_workspace_settings(app, followed); },
      [&] { return settings::load_workspace_settings(app) == followed; }});

  // "mocap.json", loaded, changed and saved under its lock.
  const fs::path mocap = data / "mocap.json";
  files.push_back(
      KeptFile{"mocap.json", mocap, R"({"camera": "Cámara", "cameras": {}})", 1 << 22,
               [&] { return quon_app_lib::files::load_saved_cameras(mocap) == quon_app_lib::mocap::Saved{}; },
               [&] {
                 quon_app_lib::files::update_saved_cameras(mocap, [](quon_app_lib::mocap::Saved& s) {
                   s.camera = "Nueva";
                   return true;
                 });
               },
               [&] { return quon_app_lib::files::load_saved_cameras(mocap).camera == "Nueva"; }});

  // "espacio.json", as the space state reads it and its effects write it.
  monitors::SavedSpace saved = monitors::SavedSpace::defaults();
  saved.guide_done = true;
  files.push_back(KeptFile{"espacio.json", data / "espacio.json", monitors::saved_space_text(saved), 1 << 20,
                           [&] {
                             auto loaded = space::read_space_file(app);
                             return !loaded.value && loaded.may_save;
                           },
                           [&] { space::write_space_file(app, saved); },
                           [&] { return space::read_space_file(app).value == saved; }});

  // The phone link's "phones.json".
  const fs::path phones = fake_.root() / "remote" / std::string(quon_remote_net::host::TRUST_FILE);
  files.push_back(KeptFile{"phones.json", phones, R"({"version": 1, "peers": [{"fp": "ab", "name": "Ana"}]})",
                           quon_remote_net::trust::TRUST_FILE_MAX_BYTES,
                           [&] {
                             auto store = quon_remote_net::trust::TrustStore::load(phones);
                             return store.peers.empty() && store.may_save;
                           },
                           [&] {
                             auto store = quon_remote_net::trust::TrustStore::load(phones);
                             store.peers.push_back({"cd", "Bea", {}, "", 0});
                             ASSERT_TRUE(store.save());
                           },
                           [&] { return quon_remote_net::trust::TrustStore::load(phones).peers.size() == 1; }});

  // The glasses' gyro-bias memory, through a head of its own.
  const fs::path glasses = data / "gafas";
  const std::string key = "SN-1";
  auto head = head_with_memory(glasses, key);
  const std::string memory = *head->tracker.with([](auto& t) { return t.tracker.bias.memory(); });
  files.push_back(KeptFile{"sesgo-SN1.txt", quon_io::usb::memory_file_name(glasses, key), memory, 64 * 1024,
                           [&] { return !head->read_memory(key) && head->memory_may_save.load(); },
                           [&] { head->save_memory(); },
                           [&] { return quon_io::head::read_memory_file(glasses, key).value == memory; }});

  struct Damage {
    const char* what;
    std::function<std::string(const KeptFile&)> text;
  };
  const Damage damages[] = {
      {"damaged", [](const KeptFile& f) { return "x" + f.good; }},
      {"truncated", [](const KeptFile& f) { return f.good.substr(0, f.good.size() / 2); }},
      {"oversized", [](const KeptFile& f) { return f.good + std::string(f.max_bytes, ' '); }},
      {"not UTF-8", [](const KeptFile& f) { return "\xC3\x28" + f.good; }},
  };
  for (const KeptFile& f : files) {
    SCOPED_TRACE(f.name);
    for (size_t n = 0; n < std::size(damages); ++n) {
      const Damage& d = damages[n];
      SCOPED_TRACE(d.what);
      const std::string text = d.text(f);
      fs::create_directories(f.path.parent_path());
      fs::remove_all(f.path);
      {
        const base::Unique<std::FILE, ::fclose> out{std::fopen(f.path.c_str(), "wb")};
        ASSERT_NE(out, nullptr);
        std::fwrite(text.data(), 1, text.size(), out.get());
      }
      forget_warnings();

      EXPECT_TRUE(f.load_gives_defaults());
      // Aside under the first free name: a second damage never replaces the first copy.
      fs::path aside = f.path;
      aside += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
      EXPECT_FALSE(fs::exists(f.path));
      EXPECT_EQ(base::read_file(aside).value_or("<missing>"), text) << aside;
      const auto w = warnings();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_NE(w[0].find(f.path.string()), std::string::npos) << w[0];
      EXPECT_NE(w[0].find(aside.string()), std::string::npos) << w[0];

      f.save();
      EXPECT_TRUE(fs::is_regular_file(f.path));
      EXPECT_TRUE(f.saved_reads_back());
    }
    // The good text itself loads: the damages, not the samples, were refused.
    ASSERT_TRUE(base::write_file_atomic(f.path, f.good));
    forget_warnings();
    EXPECT_FALSE(f.load_gives_defaults());
    EXPECT_TRUE(warnings().empty());
  }
}

// A read that fails says nothing about what the file holds (here every read gives EIO, as a network home that
// stopped answering): each file stays where it is, the defaults apply for this run with an error logged, and the
// application's own save paths write nothing over it.
TEST_F(KeptFiles, AFileThatCannotBeReadStaysInPlaceAndIsNotSavedOver) {
  namespace settings = quon_app_lib::settings;
  namespace space = quon_app_lib::space;
  auto app = fake_.handle();
  const fs::path data = fake_.data_home() / "com.quonix.desktop";
  const fs::path glasses = data / "gafas";
  const std::string key = "SN-1";
  auto head = head_with_memory(glasses, key);

  const fs::path mocap = data / "mocap.json";
  const fs::path phones = fake_.root() / "remote" / std::string(quon_remote_net::host::TRUST_FILE);
  const struct {
    const char* name;
    fs::path path;
    std::function<bool()> defaults_and_no_save;  // loads, answers whether the defaults apply, then tries to save
  } files[] = {
      {"workspace.json", data / "workspace.json",
       [&] {
         auto loaded = settings::read_workspace_settings(app);
         return !loaded.value && !loaded.may_save;
       }},
      {"mocap.json", mocap,
       [&] {
         bool defaults = false;
         quon_app_lib::files::update_saved_cameras(mocap, [&](quon_app_lib::mocap::Saved& s) {
           defaults = s == quon_app_lib::mocap::Saved{};
           s.camera = "Nueva";
           return true;
         });
         return defaults;
       }},
      {"espacio.json", data / "espacio.json",
       [&] {
         auto loaded = space::read_space_file(app);
         return !loaded.value && !loaded.may_save;
       }},
      {"phones.json", phones,
       [&] {
         auto store = quon_remote_net::trust::TrustStore::load(phones);
         store.peers.push_back({"cd", "Bea", {}, "", 0});
         return !store.may_save && !store.save();
       }},
      {"sesgo-SN1.txt", quon_io::usb::memory_file_name(glasses, key),
       [&] {
         const bool defaults = !head->read_memory(key) && !head->memory_may_save.load();
         head->save_memory();
         return defaults;
       }},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    fs::create_directories(f.path.parent_path());
    fs::remove_all(f.path);
    fs::create_symlink("/proc/self/mem", f.path);
    forget_warnings();

    EXPECT_TRUE(f.defaults_and_no_save());
    EXPECT_TRUE(fs::is_symlink(f.path));
    auto bad = f.path;
    bad += ".bad";
    EXPECT_FALSE(fs::exists(fs::symlink_status(bad)));
    EXPECT_TRUE(warnings().empty());
    const auto e = errors();
    ASSERT_FALSE(e.empty());
    EXPECT_NE(e[0].find(f.path.string()), std::string::npos) << e[0];
  }
}

}  // namespace
