#pragma once
// A test platform whose encoder is the real one (libx264 through quon_os::encoder), fed by a fake platform's
// capture: everything else goes to the fake. The fake's frames are copied into BGRA buffers of the encoder's
// own frame type before each encode.
#include <atomic>
#include <cstdint>
#include <memory>

#include "quon_remote/platform.hpp"
#include "quon_remote/testing/fake_platform.hpp"

namespace quon_remote_net::testing {

// Time the encoders of an x264 platform spent, summed over all of them.
struct EncodeTimes {
  std::atomic<uint64_t> convert_ns{0};  // copying the fake's frames into BGRA buffers
  std::atomic<uint64_t> encode_ns{0};   // inside libx264's encoder
  std::atomic<uint64_t> frames{0};
};

// Wraps `fake`; encoders() answers [H264] and new_encoder makes libx264 encoders (a failure to open one is
// passed on). The fake's encoder knobs (fail_encoder_open, fail_encodes) apply to these encoders too. With
// `times`, the encoders add their time to it.
std::shared_ptr<quon_remote::platform::Platform> x264_platform(std::shared_ptr<quon_remote::testing::FakePlatform> fake,
                                                               std::shared_ptr<EncodeTimes> times = nullptr);

}  // namespace quon_remote_net::testing
