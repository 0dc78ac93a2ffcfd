#include "quon_os/yuv.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "quon_os/yuv_rows.hpp"

namespace quon_os::yuv {

namespace rows {

void scalar(const Rows& r, uint32_t from_pair) {
  const uint32_t w = r.width;
  auto px = [](const uint8_t* row, int64_t x) { return row + 4 * x; };
  for (uint32_t x = 2 * from_pair; x < w; ++x) {
    const uint8_t* pa = px(r.a, x);
    const uint8_t* pb = px(r.b, x);
    r.ya[x] = luma(pa[0], pa[1], pa[2]);
    r.yb[x] = luma(pb[0], pb[1], pb[2]);
  }
  if (w & 1u) {
    r.ya[w] = r.ya[w - 1];
    r.yb[w] = r.yb[w - 1];
  }
  const uint32_t pairs = even(w) / 2;
  for (uint32_t i = from_pair; i < pairs; ++i) {
    // The pair's left pixel, its right one (the left one again at an odd width's end) and the left neighbour
    // (at the start: the pixel before the rows when they are part of longer ones, else the first pixel itself),
    // each averaged over the two rows.
    const int64_t xl = i == 0 ? (r.inside ? -1 : 0) : 2 * int64_t{i} - 1, xe = 2 * i, xo = std::min(2 * i + 1, w - 1);
    auto v = [&](int64_t x, int c) { return avg(px(r.a, x)[c], px(r.b, x)[c]); };
    int32_t m[3];
    for (int c = 0; c < 3; ++c) m[c] = int32_t(avg(avg(v(xl, c), v(xo, c)), v(xe, c)));
    r.cb[size_t{i} * r.step] = chroma(m[0], m[1], m[2], kCbB, kCbG, kCbR);
    r.cr[size_t{i} * r.step] = chroma(m[0], m[1], m[2], kCrB, kCrG, kCrR);
  }
}

}  // namespace rows

std::vector<Path> paths() {
  std::vector<Path> out{Path::Scalar};
  if (rows::have_x86()) out.push_back(Path::Sse2);
  if (rows::have_avx2()) out.push_back(Path::Avx2);
  return out;
}

Path fastest() {
  static const Path best = paths().back();
  return best;
}

const char* name(Path path) {
  switch (path) {
    case Path::Scalar:
      return "scalar";
    case Path::Sse2:
      return "sse2";
    case Path::Avx2:
      return "avx2";
  }
  return "?";
}

namespace {

// Converts the band's rows; `chroma(gy)` gives chroma row gy's Cb and Cr pointers and their step.
template <class Chroma>
void convert(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
             Path path, Band band, Chroma chroma) {
  if (width == 0 || height == 0) return;
  const uint32_t all = even(height) / 2;
  const uint32_t first = std::min(band.first, all);
  const uint32_t last = first + std::min(band.count, all - first);
  // A path the processor lacks falls back to one it has.
  if (path == Path::Avx2 && !rows::have_avx2()) path = Path::Sse2;
  if (path == Path::Sse2 && !rows::have_x86()) path = Path::Scalar;
  // The columns: those the band names, with the chroma pairs whose filter reads them, widened to whole blocks of
  // kColumns; the rows' end when that comes near it.
  constexpr uint32_t kColumns = 32;
  uint32_t x0 = 0, x1 = width;
  if (band.left > 0 || band.right < width) {
    if (band.left >= band.right || band.left >= width) return;
    x0 = (band.left & ~1u) / kColumns * kColumns;
    const uint64_t end = ((uint64_t{band.right} & ~uint64_t{1}) + 2 + kColumns - 1) / kColumns * kColumns;
    x1 = end >= width ? width : static_cast<uint32_t>(end);
  }
  for (uint32_t gy = first; gy < last; ++gy) {
    rows::Rows r;
    r.a = src + size_t{2 * gy} * src_stride + size_t{x0} * 4;
    r.b = src + size_t{std::min(2 * gy + 1, height - 1)} * src_stride + size_t{x0} * 4;
    r.width = x1 - x0;
    r.ya = y + size_t{2 * gy} * y_stride + x0;
    r.yb = r.ya + y_stride;
    r.inside = x0 > 0;
    chroma(gy, r);
    r.cb += size_t{x0 / 2} * r.step;
    r.cr += size_t{x0 / 2} * r.step;
    uint32_t done = 0;
    if (path == Path::Avx2) {
      done = rows::avx2(r);
    } else if (path == Path::Sse2) {
      done = rows::sse2(r);
    }
    rows::scalar(r, done);
  }
}

// Chroma rows per band: small bands, so that a thread the machine holds back in the middle of one delays the
// frame little; the others take the rest.
constexpr uint32_t kBandRows = 8;

// Splits the runs (their rows clipped to the frame's `even(height) / 2` chroma rows) in bands of kBandRows rows,
// each with its run's columns, and converts them over `bands`' threads.
template <class Convert>
void in_bands(Bands* bands, std::span<const Band> runs, uint32_t height, const Convert& convert_band) {
  const uint32_t all = even(height) / 2;
  if (bands == nullptr || bands->threads() <= 1) {
    for (const Band& r : runs) convert_band(r);
    return;
  }
  std::vector<Band> parts;
  for (const Band& r : runs) {
    const uint32_t first = std::min(r.first, all);
    const uint32_t end = first + std::min(r.count, all - first);
    for (uint32_t at = first; at < end; at += kBandRows) {
      parts.push_back(Band{at, std::min(kBandRows, end - at), r.left, r.right});
    }
  }
  bands->run(static_cast<uint32_t>(parts.size()), [&](uint32_t i) { convert_band(parts[i]); });
}

constexpr Band kWhole{};

}  // namespace

void bgra_to_nv12(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* uv, size_t uv_stride, Path path, Band band) {
  convert(src, src_stride, width, height, y, y_stride, path, band, [&](uint32_t gy, rows::Rows& r) {
    r.cb = uv + size_t{gy} * uv_stride;
    r.cr = r.cb + 1;
    r.step = 2;
  });
}

void bgra_to_i420(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y, size_t y_stride,
                  uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride, Path path, Band band) {
  convert(src, src_stride, width, height, y, y_stride, path, band, [&](uint32_t gy, rows::Rows& r) {
    r.cb = u + size_t{gy} * u_stride;
    r.cr = v + size_t{gy} * v_stride;
    r.step = 1;
  });
}

void bgra_to_nv12(Bands* bands, std::span<const Band> runs, const uint8_t* src, size_t src_stride, uint32_t width,
                  uint32_t height, uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  in_bands(bands, runs, height,
           [&](Band b) { bgra_to_nv12(src, src_stride, width, height, y, y_stride, uv, uv_stride, fastest(), b); });
}

void bgra_to_nv12(Bands* bands, const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y,
                  size_t y_stride, uint8_t* uv, size_t uv_stride) {
  bgra_to_nv12(bands, {&kWhole, 1}, src, src_stride, width, height, y, y_stride, uv, uv_stride);
}

void bgra_to_i420(Bands* bands, std::span<const Band> runs, const uint8_t* src, size_t src_stride, uint32_t width,
                  uint32_t height, uint8_t* y, size_t y_stride, uint8_t* u, size_t u_stride, uint8_t* v,
                  size_t v_stride) {
  in_bands(bands, runs, height, [&](Band b) {
    bgra_to_i420(src, src_stride, width, height, y, y_stride, u, u_stride, v, v_stride, fastest(), b);
  });
}

void bgra_to_i420(Bands* bands, const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* y,
                  size_t y_stride, uint8_t* u, size_t u_stride, uint8_t* v, size_t v_stride) {
  bgra_to_i420(bands, {&kWhole, 1}, src, src_stride, width, height, y, y_stride, u, u_stride, v, v_stride);
}

// ---------------------------------------------------------------------------------------------------------
// Bands

// How long the caller waits awake for the parts other threads are doing.
constexpr std::chrono::microseconds kSpin{200};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A job's parts are handed out by one ticket: the job's number in the upper half, the next part in the lower. A
// thread takes a part only while the ticket still carries the number of the job it joined, so a thread held
// back past the end of its job never touches the next one; the caller waits until every part has returned.
struct Bands::State {
  std::mutex mu;
  std::condition_variable wake;  // workers: a new job or the end
  std::condition_variable idle;  // the caller: the job's last part returned
  unsigned threads = 1;
  uint32_t job = 0;
  const std::function<void(uint32_t)>* part = nullptr;
  uint32_t parts = 0;
  std::atomic<uint64_t> ticket{0};
  std::atomic<uint32_t> done{0};
  bool stop = false;
  std::vector<std::thread> workers;

  // Takes parts of job `number` until none is left; true when this thread returned the last one.
  bool take(uint32_t number, const std::function<void(uint32_t)>* fn, uint32_t n) {
    bool last = false;
    uint64_t t = ticket.load(std::memory_order_acquire);
    while (uint32_t(t >> 32) == number && uint32_t(t) < n) {
      if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
      (*fn)(uint32_t(t));
      last = done.fetch_add(1, std::memory_order_acq_rel) + 1 == n;
      t = ticket.load(std::memory_order_acquire);
    }
    return last;
  }

  void work() {
    uint32_t seen = 0;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || job != seen; });
      if (stop) return;
      seen = job;
      const auto* fn = part;
      const uint32_t n = parts;
      lock.unlock();
      if (take(seen, fn, n)) {
        std::lock_guard done_lock(mu);
        idle.notify_all();
      }
      lock.lock();
    }
  }
};

Bands::Bands(unsigned threads) : state_(std::make_shared<State>()) {
  state_->threads = std::max(1u, threads);
  for (unsigned i = 1; i < state_->threads; ++i) {
    state_->workers.push_back(base::spawn_named_joinable("quon-yuv", [s = state_.get()] { s->work(); }));
  }
}

Bands::~Bands() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

unsigned Bands::threads() const { return state_->threads; }

void Bands::run(uint32_t parts, const std::function<void(uint32_t)>& part) {
  State& s = *state_;
  if (parts == 0) return;
  uint32_t number;
  {
    std::lock_guard lock(s.mu);
    number = ++s.job;
    s.part = &part;
    s.parts = parts;
    s.done.store(0, std::memory_order_relaxed);
    s.ticket.store(uint64_t{number} << 32, std::memory_order_release);
  }
  s.wake.notify_all();
  s.take(number, &part, parts);
  // The parts still out end within microseconds unless their thread was put aside: wait for them on this CPU
  // for a while (a thread woken from sleep would wait for the machine's scheduler), then sleep.
  // A spin of microseconds against the scheduler, so it is bounded in the machine's real time.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (s.done.load(std::memory_order_acquire) != parts && std::chrono::steady_clock::now() < until) pause();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return s.done.load(std::memory_order_acquire) == parts; });
}

}  // namespace quon_os::yuv
