// The phone link's platform contract for the platform object of this library, on every desktop it serves: X11
// (the Xorg test server) and GNOME on Wayland (the private GNOME session), both with the PulseAudio test server.
#include "quon_remote/testing/platform_contract.hpp"
#include "quon_os/tests/contract_targets.hpp"

namespace quon_remote::testing {
INSTANTIATE_TEST_SUITE_P(XorgPulse, PlatformContract,
                         ::testing::Values(ContractCase{"linux", quon_os::testing::make_xorg_target}));
INSTANTIATE_TEST_SUITE_P(MutterPulse, PlatformContract,
                         ::testing::Values(ContractCase{"gnome", quon_os::testing::make_mutter_target}));
}  // namespace quon_remote::testing
