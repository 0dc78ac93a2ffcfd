#pragma once
// A test platform whose encoder is the real one (libx264 through quon_os::encoder), fed by a fake platform's
// capture: everything else goes to the fake. The fake's frames are copied into BGRA buffers of the encoder's
// own frame type before each encode.
#include <memory>

#include "quon_remote/platform.hpp"
#include "quon_remote/testing/fake_platform.hpp"

namespace quon_remote_net::testing {

// Wraps `fake`; encoders() answers [H264] and new_encoder makes libx264 encoders (a failure to open one is
// passed on). The fake's encoder knobs (fail_encoder_open, fail_encodes) apply to these encoders too.
std::shared_ptr<quon_remote::platform::Platform> x264_platform(std::shared_ptr<quon_remote::testing::FakePlatform> fake);

}  // namespace quon_remote_net::testing
