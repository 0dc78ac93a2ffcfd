/*
 * Packs one frame's camera values and target positions into a fixed header followed by equally
 * sized entries.
 */
#include "kelpo/sightings.hpp"

#include <algorithm>

#include "base/bytes.hpp"

namespace kelpo::sightings {

std::vector<uint8_t> Frame::encode() const {
  // The count is stored in one byte, so entries past the first 255 are dropped; two entries make
  // 63 bytes.
  const size_t n = std::min<size_t>(seen.size(), 255);
  std::vector<uint8_t> out(35 + 14 * n);
  uint8_t* p = out.data();
  p[0] = 2;
  base::store_le(p + 1, width);
  base::store_le(p + 3, height);
  base::store_le(p + 5, static_cast<float>(focal));
  base::store_le(p + 9, static_cast<float>(fixed[0]));
  base::store_le(p + 13, static_cast<float>(fixed[1]));
  base::store_le(p + 17, static_cast<float>(fixed[2]));
  base::store_le(p + 21, static_cast<float>(radius));
  p[25] = tilt ? 1 : 0;
  // An absent tilt is written as zeros to keep later offsets fixed, so a reader must go by the
  // flag before it. Positions below work the same way.
  base::store_le(p + 26, tilt ? (*tilt)[0] : 0.0f);
  base::store_le(p + 30, tilt ? (*tilt)[1] : 0.0f);
  p[34] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* e = p + 35 + 14 * i;
    const Seen& s = seen[i];
    e[0] = s.index;
    e[1] = s.position ? 1 : 0;
    const std::array<float, 3> xyz = s.position.value_or(std::array<float, 3>{});
    base::store_le(e + 2, xyz[0]);
    base::store_le(e + 6, xyz[1]);
    base::store_le(e + 10, xyz[2]);
  }
  return out;
}

}  // namespace kelpo::sightings
