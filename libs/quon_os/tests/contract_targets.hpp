#pragma once
// The platform contract's targets of this library, made in the tests of each desktop and run by
// platform_contract_test.cpp (the one source that includes the suite).
#include <memory>

#include "quon_remote/testing/contract_target.hpp"

namespace quon_os::testing {

// The Xorg and PulseAudio test servers (fixtures "xorg" and "pulse").
std::unique_ptr<quon_remote::testing::ContractTarget> make_xorg_target();
// The private GNOME session and PulseAudio (fixtures "mutter" and "pulse").
std::unique_ptr<quon_remote::testing::ContractTarget> make_mutter_target();

}  // namespace quon_os::testing
