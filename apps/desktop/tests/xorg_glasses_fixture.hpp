#pragma once
// What the Xorg checks with glasses share: finding a dummy output by name, an EDID that names the glasses, and
// the loopback control service's number and float answers. Include it after the other headers (Xlib macros).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/randr.hpp"

namespace xorg_glasses {

inline uint32_t output_named(Display* d, const std::string& name) {
  auto r = quon_os::randr::resources(d);
  for (int i = 0; r && i < r->noutput; ++i) {
    auto o = quon_os::randr::output(d, r.get(), r->outputs[i]);
    if (o && name == o->name) return static_cast<uint32_t>(r->outputs[i]);
  }
  return 0;
}

// An EDID block whose monitor name is `name` (at most 13 bytes).
inline std::vector<uint8_t> edid_named(const std::string& name) {
  std::vector<uint8_t> edid(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, edid.begin());
  edid[54 + 3] = 0xFC;
  std::string text = name + "\n";
  text.resize(13, ' ');
  std::copy(text.begin(), text.end(), edid.begin() + 54 + 5);
  return edid;
}

inline quon_io::testing::Bytes field2_number(uint8_t n) { return quon_io::testing::number_payload(n); }

inline quon_io::testing::Bytes floats(std::initializer_list<float> values) {
  quon_io::testing::Bytes body;
  for (float v : values) {
    body.push_back(0x0D);
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    body.insert(body.end(), b, b + 4);
  }
  quon_io::testing::Bytes out{0x22, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace xorg_glasses
