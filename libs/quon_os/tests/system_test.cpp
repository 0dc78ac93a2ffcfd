// System services: keep-awake memory, language and host-name tables, permissions under Xvfb.
#include "quon_os/system.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "quon_os/testing/servers.hpp"

namespace {

// Logs each call in order, refused ones included. A granted call returns 42, so the log shows
// whether release gets that same descriptor back.
class FakeInhibitor final : public quon_os::system::Inhibitor {
 public:
  int inhibit(std::string_view what, std::string_view who, std::string_view why) override {
    calls.push_back("inhibit " + std::string(what) + " | " + std::string(who) + " | " + std::string(why));
    return refuse ? -1 : 42;
  }
  void release(int fd) override { calls.push_back("release " + std::to_string(fd)); }
  std::vector<std::string> calls;
  bool refuse = false;
};

TEST(System, KeepAwakeTakesOneInhibitionAndGivesItBackOnce) {
  // Declared before k, which is built on it, so it is destroyed after k.
  FakeInhibitor fake;
  quon_os::system::KeepAwake k(fake);
  // The second true and the second false must add no call: four sets leave two log entries.
  for (bool on : {true, true, false, false}) k.set(on);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            "inhibit idle | Quonix: escritorio en uso desde el teléfono | Quonix: transmitiendo al "
                            "teléfono",
                            "release 42"}));
  EXPECT_FALSE(k.held());

  // A refused inhibition holds nothing: the next "on" tries again, "off" has nothing to give back.
  fake.calls.clear();
  fake.refuse = true;
  k.set(true);
  EXPECT_FALSE(k.held());
  k.set(false);
  fake.refuse = false;
  k.set(true);
  EXPECT_TRUE(k.held());
  // The refused try and the granted one. A release for the refused inhibition would make it three.
  EXPECT_EQ(fake.calls.size(), 2u);
}

TEST(System, PreferredLanguageTable) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  };
  // LANGUAGE goes before LANG, and its first entry counts; an empty LANGUAGE is passed over.
  // LC_ALL and LC_MESSAGES also go before LANG. The encoding and the modifier are cut off and the
  // underscore becomes a hyphen: ca_ES.UTF-8@valencia gives ca-ES. C, POSIX and no variable at all
  // give en.
  const Case cases[] = {
      {{{"LANG", "es_ES.UTF-8"}}, "es-ES"},
      {{{"LANGUAGE", "ja_JP:en_US"}, {"LANG", "es_ES.UTF-8"}}, "ja-JP"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "zh_CN.GB2312"}, {"LANG", "es_ES"}}, "zh-CN"},
      {{{"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "ko-KR"},
      {{{"LANG", "ca_ES.UTF-8@valencia"}}, "ca-ES"},
      {{{"LANG", "de"}}, "de"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LC_ALL", "POSIX"}}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    // Answers as getenv does, with null for an unset name, so unset and empty stay distinct. The
    // pointer lives as long as the case's map.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(quon_os::system::preferred_language(get), c.want);
  }
}

TEST(System, PrettyHostNameFromMachineInfo) {
  // The value may stand in double quotes, single quotes or none, with or without a final newline;
  // without the key the result is empty.
  EXPECT_EQ(quon_os::system::pretty_host_name("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Portátil de Ana\"\n"),
            "Portátil de Ana");
  EXPECT_EQ(quon_os::system::pretty_host_name("PRETTY_HOSTNAME='Mesa 2'"), "Mesa 2");
  EXPECT_EQ(quon_os::system::pretty_host_name("PRETTY_HOSTNAME=estudio\n"), "estudio");
  EXPECT_EQ(quon_os::system::pretty_host_name("CHASSIS=desktop\n"), "");
  // This depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(quon_os::system::host_name().empty());
}

TEST(System, ThreadCpuTimeGrowsWithWork) {
  const uint64_t before = quon_os::system::thread_cpu_ns();
  // Volatile keeps every addition in the program; otherwise the loop could be optimised away and
  // use no measurable time.
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; i < 20'000'000; ++i) sink = sink + i;
  EXPECT_GT(quon_os::system::thread_cpu_ns(), before);
  EXPECT_FALSE(quon_os::system::universal_control_allowed());
  EXPECT_FALSE(quon_os::system::universal_control_allow(true));
}

TEST(XvfbSystem, PermissionsAreGrantedByAnAnsweringServer) {
  const auto name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  EXPECT_TRUE(quon_os::system::screen_capture_allowed(false, name));
  EXPECT_TRUE(quon_os::system::accessibility_trusted(false, name));  // Xvfb has XTest
  // With no server answering on the display, the answer is no, also when the first argument is
  // true.
  EXPECT_FALSE(quon_os::system::screen_capture_allowed(true, ":64998"));
  EXPECT_FALSE(quon_os::system::accessibility_trusted(true, ":64998"));
}

}  // namespace
