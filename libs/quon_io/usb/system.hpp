#pragma once
// The bus of this machine: libusb-1.0 for the device list, descriptors and claimed interfaces, hidapi (hidraw)
// for HID interfaces and serial numbers.
#include "quon_io/usb.hpp"

namespace quon_io::usb::system {

// Created on first use and never destroyed: detached threads may use it until the process ends.
Backend& backend();

// A wide string of the HID layer (UTF-32 on this platform) as UTF-8; none when it holds a value that is no
// Unicode scalar.
std::optional<std::string> utf8_of(const wchar_t* text);

}  // namespace quon_io::usb::system
