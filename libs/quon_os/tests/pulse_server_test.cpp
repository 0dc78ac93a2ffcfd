// The PulseAudio test server (CTest fixture "pulse") that the audio capture's tests play into and record from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/unique.hpp"
#include "quon_os/testing/servers.hpp"

namespace {

// Gives back what the command wrote to standard output. The exit status is dropped, so a failing
// command shows only through its text, and a failed popen gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  if (const base::Unique<FILE, ::pclose> p{::popen(command.c_str(), "r")}) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  }
  return out;
}

TEST(PulseServer, PrivateRuntimeDirectoryAndA48kStereoNullSinkAsDefault) {
  auto env = quon_os::testing::server_env("pulse");
  if (env.empty()) GTEST_SKIP() << "no PulseAudio: run through ctest (fixture pulse)";
  ASSERT_TRUE(env.contains("XDG_RUNTIME_DIR"));
  ASSERT_TRUE(env.contains("PULSE_SERVER"));
  struct stat st {};
  ASSERT_EQ(::stat(env["XDG_RUNTIME_DIR"].c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0700 leaves access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Assignments before a command hold for that command only, so pactl asks the fixture's server
  // and this process keeps its own environment.
  const std::string prefix =
      "XDG_RUNTIME_DIR='" + env["XDG_RUNTIME_DIR"] + "' PULSE_SERVER='" + env["PULSE_SERVER"] + "' ";
  const std::string info = run(prefix + "pactl info 2>&1");
  EXPECT_NE(info.find("Default Sink: virt\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Default Source: virt.monitor\n"), std::string::npos) << info;
  const std::string sinks = run(prefix + "pactl list short sinks 2>&1");
  // Tabs part the columns of the short list.
  EXPECT_NE(sinks.find("virt\tmodule-null-sink.c\ts16le 2ch 48000Hz"), std::string::npos) << sinks;
}

}  // namespace
