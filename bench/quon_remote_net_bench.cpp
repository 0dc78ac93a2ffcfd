// Benchmarks of the phone-link network host.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "quon_remote_net/trust.hpp"

namespace {

namespace fs = std::filesystem;

// Loading "phones.json" with 100 paired phones, each with four addresses.
void BM_TrustStoreLoad100(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("quon-bench-trust-" + std::to_string(::getpid()));
  quon_remote_net::trust::TrustStore store{dir / "phones.json", {}};
  for (int i = 0; i < 100; ++i) {
    std::array<uint8_t, 32> fp{};
    for (size_t b = 0; b < fp.size(); ++b) fp[b] = static_cast<uint8_t>(i * 31 + static_cast<int>(b));
    std::vector<std::string> addrs;
    for (int a = 0; a < 4; ++a) addrs.push_back("192.168." + std::to_string(a) + "." + std::to_string(i) + ":47820");
    store.upsert(fp, "Teléfono " + std::to_string(i), "ios", addrs);
  }
  if (!store.save()) {
    state.SkipWithError("no se pudo escribir el archivo");
    return;
  }
  for (auto _ : state) {
    auto loaded = quon_remote_net::trust::TrustStore::load(store.path);
    if (loaded.peers.size() != 100) state.SkipWithError("carga incompleta");
    benchmark::DoNotOptimize(loaded);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TrustStoreLoad100)->Unit(benchmark::kMicrosecond);

}  // namespace
