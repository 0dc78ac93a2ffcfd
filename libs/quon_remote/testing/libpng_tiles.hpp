#pragma once
// The tile encoder over libpng, at the settings of tiles::encode_png (level 6, the adaptive choice among all
// five filters, one IDAT), with libpng's and zlib's working memory kept per thread between tiles. The
// benchmarks measure encode_png beside it.
#include <cstdint>
#include <span>
#include <vector>

namespace quon_remote::testing {

// The same contract as tiles::encode_png; the bytes may differ, the pixels they decode to do not.
std::vector<uint8_t> libpng_encode_png(std::span<const uint8_t> rgb, uint16_t width, uint16_t height);

}  // namespace quon_remote::testing
