// quonix-icons: draws the application's icon at the bundle's sizes and writes each as PNG.
//
//   quonix-icons DIR NAME=SIDE...      e.g. quonix-icons out/icons 32x32.png=32 128x128@2x.png=256
//
// Exits 1 (with the reason on standard error) when a side is not a number from 16 to 1024 or a file cannot be
// written.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "quon_os/png.hpp"
#include "shell/icon.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    base::eprintln("uso: quonix-icons DIR NOMBRE=LADO...");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto eq = arg.rfind('=');
    uint32_t side = 0;
    auto digits = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), side);
    if (eq == 0 || digits.empty() || err != std::errc() || end != digits.data() + digits.size() || side < 16 ||
        side > 1024) {
      base::eprintln("quonix-icons: se esperaba NOMBRE=LADO (16 a 1024): {}", arg);
      return 1;
    }
    const auto path = dir / std::string(arg.substr(0, eq));
    auto png = quon_os::png::encode_rgba(side, side, quon_app_lib::icon::draw(side));
    if (png.empty()) {
      base::eprintln("quonix-icons: no se pudo codificar {}", path.string());
      return 1;
    }
    auto bytes = std::string_view(reinterpret_cast<const char*>(png.data()), png.size());
    if (auto written = base::write_file_atomic(path, bytes, 0644); !written) {
      base::eprintln("quonix-icons: no se pudo escribir {}: {}", path.string(), written.error().message);
      return 1;
    }
  }
  return 0;
}
