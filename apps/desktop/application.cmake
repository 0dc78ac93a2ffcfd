# The application's identity and its packaging settings, written here once. The build turns them into the
# compiled-in configuration (shell/application.hpp, generated from shell/application.hpp.in) and
# packaging/CMakeLists.txt gives them to the package (its name, version, description, icons, desktop entry and
# AppStream file).
set(QUON_APP_PRODUCT_NAME "Quonix")
set(QUON_APP_VERSION "0.1.0")
# Also names the application data directory, the desktop entry and the icons.
set(QUON_APP_IDENTIFIER "com.quonix.desktop")
set(QUON_APP_PACKAGE_NAME "quon-app")
set(QUON_APP_PACKAGE_AUTHORS "")
set(QUON_APP_DESCRIPTION "Desktop companion for AR display glasses, with virtual monitors around you")
# The package's longer text (Debian's extended description, the AppStream description).
set(QUON_APP_LONG_DESCRIPTION
    "Quonix recognises AR display glasses when they are plugged in, follows the
wearer's head with their inertial sensor and shows the computer's screens as
virtual monitors placed around the wearer. It also streams the desktop to a
phone and has a control panel for the glasses, the monitors and the phone link.")
# The disk image of a macOS bundle: its window's size, where the application's icon and the link to the
# Applications folder sit in it.
set(QUON_APP_DMG_WINDOW 660 400)
set(QUON_APP_DMG_APP_POSITION 180 170)
set(QUON_APP_DMG_APPLICATIONS_POSITION 480 170)
# Relative to the application's folder (for the .png ones, to the folder in the build tree where they are drawn).
# Bundles for Linux take the .png ones: 32 x 32, 128 x 128 and 128 x 128 at twice the density (256 x 256).
set(QUON_APP_BUNDLE_ICONS "icons/32x32.png" "icons/128x128.png" "icons/128x128@2x.png" "icons/icon.icns"
                          "icons/icon.ico")
set(QUON_APP_MACOS_MINIMUM "10.13")
set(QUON_APP_IOS_MINIMUM "14.0")
set(QUON_APP_RPM_RELEASE "1")
