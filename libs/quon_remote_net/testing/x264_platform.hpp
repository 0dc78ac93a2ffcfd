#pragma once
// A test platform whose encoder is the real one (libx264 through quon_os::encoder), fed by a fake platform's
// capture: everything else goes to the fake. The fake's frames are copied into BGRA buffers of the encoder's
// own frame type before each encode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quon_remote/platform.hpp"
#include "quon_remote/testing/fake_platform.hpp"

namespace quon_remote_net::testing {

// One encoding, on the steady clock.
struct EncodeRecord {
  uint64_t index = UINT64_MAX;  // the fake frame's index
  uint64_t start_ns = 0;        // the call began
  uint64_t end_ns = 0;          // it returned
  size_t bytes = 0;
  bool key = false;
};

// What the encoders of an x264 platform did, summed over all of them, and how busy they are made to look.
struct EncodeTimes {
  std::atomic<uint64_t> convert_ns{0};  // copying the fake's frames into BGRA buffers
  std::atomic<uint64_t> encode_ns{0};   // inside libx264's encoder, the stall included
  std::atomic<uint64_t> frames{0};
  std::atomic<uint32_t> bitrate{0};  // the bit rate an encoder was last made with or set to
  // A busy machine: each encoding first waits this long (given the encoding's number, from 0). Set before the
  // platform is used.
  std::function<std::chrono::microseconds(uint64_t)> stall;

  void add(const EncodeRecord& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Every encoding that gave a picture, in the order the calls returned.
  std::vector<EncodeRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<EncodeRecord> records_;
};

// Wraps `fake`; encoders() answers [H264] and new_encoder makes libx264 encoders (a failure to open one is
// passed on). The fake's encoder knobs (fail_encoder_open, fail_encodes) apply to these encoders too. With
// `times`, the encoders add their time to it.
std::shared_ptr<quon_remote::platform::Platform> x264_platform(std::shared_ptr<quon_remote::testing::FakePlatform> fake,
                                                               std::shared_ptr<EncodeTimes> times = nullptr);

}  // namespace quon_remote_net::testing
