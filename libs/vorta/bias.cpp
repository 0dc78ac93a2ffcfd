/*
 * Estimates a gyroscope's bias with a six-element Kalman filter, whose state is a correction to an
 * installed base: three offsets at 35 °C, then three slopes per °C. step gathers half-second sums
 * and integrates rotation, and close_window turns still windows into measurements. One measurement
 * takes the mean rate at rest as the bias; the other compares the direction of gravity before and
 * after a turn. rebase and restore change the base or merge saved state through the same update,
 * and memory writes that state as text for parse_memory. Rates are in rad/s.
 */
#include "vorta/bias.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/geometry.hpp"
#include "base/num.hpp"

namespace vorta::bias {
namespace {

using Vec3 = base::Vec3<double>;
using Mat3 = std::array<double, 9>;  // row-major
using Quat = std::array<double, 4>;  // w, x, y, z
using Vec6 = BiasKalman::Vec6;
using Mat6 = BiasKalman::Mat6;

// The slope term is zero at this temperature, and the memory text stores the base's value here, so
// changing it changes the meaning of saved texts.
constexpr double kRefTemp = 35.0;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kInitialBiasVar = 3.0461741978670857e-4;   // (1 °/s)²
constexpr double kInitialSlopeVar = 3.0461741978670866e-8;  // (0.01 °/s per °C)²
constexpr double kBiasWalk = 9.138522593601258e-10;         // rad²/s³ on b0
// Seconds. measure_still counts refused windows as 0.5 s each, so the two must change together.
constexpr double kWindow = 0.5;
constexpr double kStillGyroSigma = 0.017453292519943295;  // 1 °/s
constexpr double kStillAccelSigma = 0.2;
constexpr double kStillNoiseFloor = 7.615435494667716e-9;    // (0.005 °/s)²
constexpr double kNoisyWindowSigma = 0.0017453292519943296;  // 0.1 °/s
constexpr double kNoisyWindowVar = 3.046174197867086e-6;     // (0.1 °/s)²
// Limits on the squared Mahalanobis distance, for the three-row still update and the two-row
// closure update.
constexpr double kStillGate = 11.34;
constexpr double kClosureGate = 9.21;
// Seconds of integration: a closure is measured from the first of these on, and the integration is
// given up past the second.
constexpr double kClosureMin = 20.0;
constexpr double kClosureMax = 300.0;
constexpr double kRebaseBiasVar = 6.853891945200942e-6;  // (0.15 °/s)²
constexpr double kMemorySlackVar = 3.0461741978670866e-8;
constexpr double kNoGate = std::numeric_limits<double>::infinity();
// parse_memory refuses a text with another version, so a change of layout needs a new string here.
constexpr std::string_view kMemoryVersion = "quonix-bias/1";

Quat qnormalise(const Quat& q) {
  // The floor avoids a division by zero; an all-zero quaternion stays zero.
  const double n = base::fmax(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

Mat3 rotation(const Quat& q) {
  // Expects a unit quaternion and does not normalise it.
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

Vec3 mul3(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// mᵀ·v
Vec3 mul3t(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// Inverts the m × m matrix `a` in place by Gauss–Jordan elimination, each pivot the largest remaining value of
// its column. False when a pivot is smaller than 1e-300 in magnitude.
template <std::size_t M>
bool invert(std::array<double, M * M>& a) {
  std::array<double, M * M> inv{};
  for (std::size_t i = 0; i < M; ++i) inv[i * M + i] = 1.0;
  for (std::size_t c = 0; c < M; ++c) {
    std::size_t piv = c;
    double best = std::fabs(a[c * M + c]);
    for (std::size_t r = c + 1; r < M; ++r) {
      const double v = std::fabs(a[r * M + c]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // Kept in a local because the division below overwrites the pivot itself at j == c.
    const double p = a[piv * M + c];
    if (std::fabs(p) < 1e-300) return false;
    if (piv != c) {
      for (std::size_t j = 0; j < M; ++j) {
        std::swap(a[piv * M + j], a[c * M + j]);
        std::swap(inv[piv * M + j], inv[c * M + j]);
      }
    }
    for (std::size_t j = 0; j < M; ++j) {
      a[c * M + j] /= p;
      inv[c * M + j] /= p;
    }
    for (std::size_t r = 0; r < M; ++r) {
      if (r == c) continue;
      // Copied for the same reason: the subtraction clears this element at j == c while later
      // columns still need it.
      const double f = a[r * M + c];
      if (f == 0.0) continue;
      for (std::size_t j = 0; j < M; ++j) {
        a[r * M + j] -= f * a[c * M + j];
        inv[r * M + j] -= f * inv[c * M + j];
      }
    }
  }
  a = inv;
  return true;
}

// The Kalman update with M measurement rows: H (M × 6), noise R (M × M), innovation y, Mahalanobis gate.
// A refused update leaves x and P as they were.
template <std::size_t M>
bool kalman_update(Vec6& x, Mat6& p, const std::array<double, M * 6>& h, const std::array<double, M * M>& r,
                   const std::array<double, M>& y, double gate) {
  // P·Hᵀ (6 × M)
  std::array<double, 6 * M> pht{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < M; ++k) {
      double s = 0;
      for (std::size_t j = 0; j < 6; ++j) s += p[i * 6 + j] * h[k * 6 + j];
      pht[i * M + k] = s;
    }
  }
  // S = H·P·Hᵀ + R
  std::array<double, M * M> s{};
  for (std::size_t a = 0; a < M; ++a) {
    for (std::size_t b = 0; b < M; ++b) {
      double v = 0;
      for (std::size_t j = 0; j < 6; ++j) v += h[a * 6 + j] * pht[j * M + b];
      s[a * M + b] = v + r[a * M + b];
    }
  }
  if (!invert<M>(s)) return false;

  double d2 = 0;
  for (std::size_t a = 0; a < M; ++a) {
    double v = 0;
    for (std::size_t b = 0; b < M; ++b) v += s[a * M + b] * y[b];
    d2 += y[a] * v;
  }
  // Written as a negation so that a NaN distance is refused too, even when the gate is infinite.
  if (!(d2 <= gate)) return false;

  // K = P·Hᵀ·S⁻¹ (6 × M)
  std::array<double, 6 * M> k{};
  // In one dimension, a variance of 3 with noise 1 gives a gain of 0.75: an innovation of 2 moves
  // the state by 1.5, and the variance falls to 0.75.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t b = 0; b < M; ++b) {
      double v = 0;
      for (std::size_t a = 0; a < M; ++a) v += pht[i * M + a] * s[a * M + b];
      k[i * M + b] = v;
    }
  }
  for (std::size_t i = 0; i < 6; ++i) {
    double v = 0;
    for (std::size_t a = 0; a < M; ++a) v += k[i * M + a] * y[a];
    x[i] += v;
  }
  // P := P − (K·H)·P, then symmetrised.
  Mat6 kh{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      double v = 0;
      for (std::size_t a = 0; a < M; ++a) v += k[i * M + a] * h[a * 6 + j];
      kh[i * 6 + j] = v;
    }
  }
  // Built in a separate matrix because each element still reads the old P.
  Mat6 np{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      double v = 0;
      for (std::size_t a = 0; a < 6; ++a) v += kh[i * 6 + a] * p[a * 6 + j];
      np[i * 6 + j] = p[i * 6 + j] - v;
    }
  }
  // Rounding would slowly make P lopsided. memory saves only the upper half, so it relies on this
  // symmetry.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = (np[i * 6 + j] + np[j * 6 + i]) / 2;
  }
  return true;
}

// Splits `s` at every `sep` into `out`; false when the count differs from out.size().
template <std::size_t N>
bool split_exact(std::string_view s, char sep, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    // Checked before the write, so a surplus piece cannot land past the end of out. Empty pieces
    // count: "a;;b" has three.
    if (count == N) return false;
    out[count++] = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count == N;
}

// A finite f64 written in plain decimal or exponent notation with nothing around it.
bool parse_number(std::string_view s, double& out) {
  if (s.empty()) return false;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which is why the value must be tested for being finite.
  // On failure out keeps its old value.
  if (ec != std::errc{} || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

template <std::size_t N>
bool parse_numbers(std::string_view field, std::array<double, N>& out) {
  // A failure part way leaves the earlier numbers in out, so the caller must discard it.
  std::array<std::string_view, N> items;
  if (!split_exact(field, ',', items)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!parse_number(items[i], out[i])) return false;
  }
  return true;
}

void append_joined(std::string& out, std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += format_memory_number(values[i]);
  }
}

}  // namespace

std::array<double, 3> Base::at(double t) const {
  switch (kind) {
    case BaseKind::None:
      return {0, 0, 0};
    case BaseKind::Constant:
      return constant;
    case BaseKind::Curve:
      break;
  }
  if (curve.empty()) return {0, 0, 0};
  const auto& first = curve.front();
  const auto& last = curve.back();
  // Outside the curve the nearest end point holds; nothing is extrapolated.
  if (t <= first[0]) return {first[1], first[2], first[3]};
  if (t >= last[0]) return {last[1], last[2], last[3]};
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const auto& b = curve[i];
    if (b[0] >= t) {
      const auto& a = curve[i - 1];
      // Points at 20 and 40 °C with values 0.01 and 0.03 give f = 0.25 and 0.015 at 25 °C. The
      // earlier point lies strictly below t, so repeated temperatures cannot make the divisor
      // zero.
      const double f = (t - a[0]) / (b[0] - a[0]);
      return {a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f, a[3] + (b[3] - a[3]) * f};
    }
  }
  // Only a NaN temperature (or a NaN in the curve) gets here.
  return {last[1], last[2], last[3]};
}

bool operator==(const Base& a, const Base& b) {
  // Only the data that the kind uses is compared. rebase relies on this to ignore a base that is
  // already installed.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case BaseKind::None:
      return true;
    case BaseKind::Constant:
      return a.constant == b.constant;
    case BaseKind::Curve:
      return a.curve == b.curve;
  }
  return false;
}

BiasKalman::BiasKalman() {
  for (int i = 0; i < 3; ++i) p_[i * 6 + i] = kInitialBiasVar;
  for (int i = 3; i < 6; ++i) p_[i * 6 + i] = kInitialSlopeVar;
}

std::array<double, 3> BiasKalman::bias_at(double t) const {
  const Vec3 b = base_.at(t);
  const double dt = t - kRefTemp;
  // With a base of 0.01, an offset of 0.002 and a slope of 0.0001, the bias at 45 °C is 0.013.
  return {b[0] + x_[0] + x_[3] * dt, b[1] + x_[1] + x_[4] * dt, b[2] + x_[2] + x_[5] * dt};
}

std::array<float, 3> BiasKalman::step(std::array<float, 3> gyro, std::array<float, 3> accel, float temp, float dt_f) {
  // 1. Temperature.
  if (temp != 0.0f) last_temp_ = static_cast<double>(temp);
  // A reading of exactly 0 counts as missing and the last one stays in use. Before the first
  // reading, 35 °C makes the slope term vanish.
  const double t = last_temp_.value_or(kRefTemp);
  const double dt = dt_f;

  // 2. Process noise: a random walk on b0.
  for (int i = 0; i < 3; ++i) p_[i * 6 + i] += kBiasWalk * dt;

  // 3. Window sums.
  const Vec3 g{gyro[0], gyro[1], gyro[2]};
  const Vec3 a{accel[0], accel[1], accel[2]};
  const double amag = base::norm(a);
  // Only sums are kept, not samples: the squares are enough to get each deviation when the window
  // closes.
  sum_dt_ += dt;
  sum_n_ += 1.0;
  for (int i = 0; i < 3; ++i) {
    sum_g_[i] += g[i];
    sum_g2_[i] += g[i] * g[i];
    sum_a_[i] += a[i];
  }
  sum_amag_ += amag;
  sum_amag2_ += amag * amag;
  sum_t_ += t;

  // 4. Rotation integration.
  if (integrating_) {
    const Vec3 b = bias_at(t);
    const Vec3 w{g[0] - b[0], g[1] - b[1], g[2] - b[2]};
    const Vec3 th{w[0] * dt, w[1] * dt, w[2] * dt};
    const double n = base::norm(th);
    Quat dq;
    // For a tiny turn the axis th / n would be close to 0/0, so the half-angle approximation is
    // used.
    if (n < 1e-15) {
      dq = qnormalise({1.0, th[0] / 2, th[1] / 2, th[2] / 2});
    } else {
      const double sh = std::sin(n / 2);
      dq = {std::cos(n / 2), sh * th[0] / n, sh * th[1] / n, sh * th[2] / n};
    }
    // The new turn is multiplied on the right because it is measured in the sensor's frame. dq_
    // therefore takes vectors from the current frame to the frame at the start of the integration.
    dq_ = qnormalise(base::quat_mul(dq_, dq));
    const Mat3 r = rotation(dq_);
    const double tc = t - kRefTemp;
    // Only the state's share of the bias, without the base, since the closure measurement is
    // linear in the state alone.
    const Vec3 used{x_[0] + x_[3] * tc, x_[1] + x_[4] * tc, x_[2] + x_[5] * tc};
    const Vec3 ru = mul3(r, used);
    for (int i = 0; i < 9; ++i) {
      // Sums of how much each offset and each slope would have turned the result. Together with
      // used_ they let measure_closure judge today's state, although the state may have changed
      // several times during the integration.
      jb_[i] += r[i] * dt;
      js_[i] += r[i] * tc * dt;
    }
    for (int i = 0; i < 3; ++i) used_[i] += ru[i] * dt;
    int_time_ += dt;
    travelled_ += base::norm(w) * dt;
    // Past this limit too much error has built up; the next still window starts a new integration.
    if (int_time_ > kClosureMax) integrating_ = false;
  }

  // 5. Window close.
  if (sum_dt_ >= kWindow) close_window();

  // 6. The bias at this sample's temperature.
  const Vec3 b = bias_at(t);
  // Read after the window may have closed, so a correction made by this very sample is already
  // included.
  return {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2])};
}

void BiasKalman::close_window() {
  const double n = sum_n_;
  const Vec3 sg = sum_g_, sg2 = sum_g2_, sa = sum_a_;
  const double samag = sum_amag_, samag2 = sum_amag2_, st = sum_t_;
  // Cleared before any of the returns below, so the next window starts empty whatever becomes of
  // this one.
  sum_dt_ = sum_n_ = sum_amag_ = sum_amag2_ = sum_t_ = 0;
  sum_g_ = sum_g2_ = sum_a_ = Vec3{};

  // Too few samples for a usable deviation, as happens below about 20 samples a second. The
  // earlier window and the integration stay as they are.
  if (n < 10) return;

  StillWindow w;
  bool motion = false;
  for (int i = 0; i < 3; ++i) {
    w.mean[i] = sg[i] / n;
    // Rounding can make the variance slightly negative, and the floor keeps the square root from
    // giving NaN.
    w.sigma[i] = std::sqrt(base::fmax(sg2[i] / n - w.mean[i] * w.mean[i], 0.0));
    if (w.sigma[i] > kStillGyroSigma) motion = true;
  }
  const double amean = samag / n;
  const double sigma_a = std::sqrt(base::fmax(samag2 / n - amean * amean, 0.0));
  if (sigma_a > kStillAccelSigma) motion = true;

  // Movement drops the window waiting in prev_ and skips the next still one, as both may hold part
  // of the movement. The integration goes on, because the closure needs the turn in between.
  if (motion) {
    rejections_ = 0;
    prev_.reset();
    skip_ = true;
    return;
  }

  // At rest the accelerometer shows gravity, so the normalised sum is its direction in the
  // sensor's frame.
  const double len = base::fmax(base::norm(sa), 1e-12);
  const Vec3 u{sa[0] / len, sa[1] / len, sa[2] / len};
  w.temp = st / n;
  // Turns the spread of the magnitude into an approximate angle error of the mean direction.
  const double sigma_u = sigma_a / 9.81 / std::sqrt(n);

  if (!integrating_) {
    // Has to follow measure_closure where both run, since it wipes the sums that the measurement
    // reads. Below the minimum time the old starting direction is kept.
    start_integration(u, sigma_u);
  } else if (int_time_ >= kClosureMin) {
    measure_closure(u, sigma_u);
    start_integration(u, sigma_u);
  }

  if (skip_) {
    skip_ = false;
    return;
  }
  // A window is used only once the next one is still as well. With motion, S1, S2, S3, motion: S1
  // is skipped, S2 is measured when S3 closes, and S3 is dropped.
  const std::optional<StillWindow> older = prev_;
  prev_ = w;
  if (older) measure_still(*older);
}

void BiasKalman::start_integration(const std::array<double, 3>& u, double sigma_u) {
  integrating_ = true;
  dq_ = {1, 0, 0, 0};
  anchor_u_ = u;
  anchor_sigma_ = sigma_u;
  jb_ = js_ = Mat3{};
  used_ = Vec3{};
  int_time_ = 0;
  travelled_ = 0;
}

void BiasKalman::measure_still(const StillWindow& w) {
  // At rest the whole mean rate is bias. At 45 °C the first row is 1, 0, 0, 10, 0, 0: the offset
  // plus ten degrees of slope.
  const double tc = w.temp - kRefTemp;
  std::array<double, 18> h{};
  for (int i = 0; i < 3; ++i) {
    h[i * 6 + i] = 1.0;
    h[i * 6 + 3 + i] = tc;
  }
  const Vec3 b = bias_at(w.temp);
  const std::array<double, 3> y{w.mean[0] - b[0], w.mean[1] - b[1], w.mean[2] - b[2]};
  const bool noisy = w.sigma[0] > kNoisyWindowSigma || w.sigma[1] > kNoisyWindowSigma || w.sigma[2] > kNoisyWindowSigma;
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i) {
    const double s = 0.63 * w.sigma[i];
    // The floor keeps a perfectly quiet window from claiming zero noise. One noisy axis raises the
    // noise of all three.
    r[i * 3 + i] = s * s + kStillNoiseFloor;
    if (noisy) r[i * 3 + i] += kNoisyWindowVar;
  }
  if (kalman_update<3>(x_, p_, h, r, y, kStillGate)) {
    rejections_ = 0;
    learned_ = true;
    return;
  }
  rejections_ += 1;
  // Forty refusals in a row, 20 s, suggest that the bias has really moved. A larger variance
  // shrinks the distance, so later windows can pass the gate. Motion or an accepted window starts
  // the count again.
  if (static_cast<double>(rejections_) * 0.5 >= 20.0) {
    for (int i = 0; i < 3; ++i) p_[i * 6 + i] += kNoisyWindowVar;
    rejections_ = 0;
  }
}

void BiasKalman::measure_closure(const std::array<double, 3>& u, double sigma_u) {
  // Tangent basis at u.
  const Vec3 aux = std::fabs(u[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  // aux is chosen away from u so that the cross product does not vanish. For u = (0, 0, 1) this
  // gives e1 = (0, 1, 0) and e2 = (-1, 0, 0). A turn about u itself does not move gravity, so two
  // directions carry all the information.
  const Vec3 c = base::cross(u, aux);
  const double cl = base::fmax(base::norm(c), 1e-12);
  const Vec3 e1{c[0] / cl, c[1] / cl, c[2] / cl};
  const Vec3 e2 = base::cross(u, e1);

  // M = Rᵀ·[Jb | Js]: column j is the effect of state element j on the integrated rotation, current frame.
  const Mat3 r = rotation(dq_);
  std::array<Vec3, 6> m;
  for (int j = 0; j < 3; ++j) {
    m[j] = mul3t(r, Vec3{jb_[j], jb_[3 + j], jb_[6 + j]});
    m[3 + j] = mul3t(r, Vec3{js_[j], js_[3 + j], js_[6 + j]});
  }
  // The rotation that today's state would have removed; rused below is what was really removed
  // along the way.
  Vec3 mx{};
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 3; ++i) mx[i] += m[j][i] * x_[j];
  }
  const Vec3 ru0 = mul3t(r, anchor_u_);
  const Vec3 rused = mul3t(r, used_);
  const Vec3 corr = base::cross(u, Vec3{mx[0] - rused[0], mx[1] - rused[1], mx[2] - rused[2]});
  // The starting direction, carried into the current frame, should equal u. What remains after
  // allowing for the state's changes is the bias error. It is zero when the directions agree and
  // the state never changed.
  const Vec3 rho{(ru0[0] - u[0]) - corr[0], (ru0[1] - u[1]) - corr[1], (ru0[2] - u[2]) - corr[2]};

  std::array<double, 12> h{};
  for (int j = 0; j < 6; ++j) {
    const Vec3 um = base::cross(u, m[j]);
    h[j] = base::dot(e1, um);
    h[6 + j] = base::dot(e2, um);
  }
  const std::array<double, 2> y{base::dot(e1, rho), base::dot(e2, rho)};

  const double vlen = std::sqrt(dq_[1] * dq_[1] + dq_[2] * dq_[2] + dq_[3] * dq_[3]);
  // The absolute value picks the shorter of the two equivalent turns, so phi lies between 0 and π.
  const double phi = 2 * std::atan2(vlen, std::fabs(dq_[0]));
  const double ka = 0.004 * phi;
  const double kt = 0.0005 * travelled_;
  // Trust falls with the net turn and with the whole path travelled. A net turn of 1 rad and a
  // path of 10 rad add 1.6e-5 and 2.5e-5 to the fixed part.
  const double var = 1.8e-5 + anchor_sigma_ * anchor_sigma_ + sigma_u * sigma_u + ka * ka + kt * kt;
  const std::array<double, 4> noise{var, 0, 0, var};
  if (kalman_update<2>(x_, p_, h, noise, y, kClosureGate)) learned_ = true;
}

void BiasKalman::rebase(const Base& b, double slope_deviation) {
  if (b == base_) return;
  const double slope_sd = slope_deviation * kDegToRad;
  const double slope_var = slope_sd * slope_sd;
  // Nothing measured yet, so there is nothing to carry over: the filter restarts around the new
  // base with narrower offset variances.
  if (!learned_) {
    base_ = b;
    x_ = Vec6{};
    p_ = Mat6{};
    for (int i = 0; i < 3; ++i) p_[i * 6 + i] = kRebaseBiasVar;
    for (int i = 3; i < 6; ++i) p_[i * 6 + i] = slope_var;
    return;
  }
  const double tc = last_temp_.value_or(kRefTemp);
  const Vec3 old_b = base_.at(tc);
  const Vec3 new_b = b.at(tc);
  // Keeps the total bias at the latest temperature. With an old base of 0.010, a new one of 0.012
  // and an offset of 0.001, the offset becomes -0.001 and the total stays 0.011.
  for (int i = 0; i < 3; ++i) x_[i] += old_b[i] - new_b[i];
  base_ = b;

  // The new base is then treated as a measurement saying that the correction at this temperature
  // and the slopes are zero. That pulls the state towards the base by an amount that depends on
  // both uncertainties.
  std::array<double, 36> h{};
  for (int i = 0; i < 3; ++i) {
    h[i * 6 + i] = 1.0;
    h[i * 6 + 3 + i] = tc - kRefTemp;
    h[(3 + i) * 6 + 3 + i] = 1.0;
  }
  std::array<double, 6> y{};
  for (int k = 0; k < 6; ++k) {
    double v = 0;
    for (int j = 0; j < 6; ++j) v += h[k * 6 + j] * x_[j];
    y[k] = -v;
  }
  std::array<double, 36> r{};
  for (int i = 0; i < 3; ++i) r[i * 6 + i] = kRebaseBiasVar;
  for (int i = 3; i < 6; ++i) r[i * 6 + i] = slope_var;
  kalman_update<6>(x_, p_, h, r, y, kNoGate);
}

void BiasKalman::set_base_curve(std::span<const std::array<float, 4>> curve) {
  // An empty curve leaves the current base in place.
  if (curve.empty()) return;
  std::vector<std::array<double, 4>> points;
  points.reserve(curve.size());
  for (const auto& pt : curve) points.push_back({pt[0], pt[1], pt[2], pt[3]});
  rebase(Base::temperature_curve(std::move(points)), 0.004);
}

std::optional<std::string> BiasKalman::memory() const {
  // There is no text until restore has supplied a key.
  if (!device_key_) return std::nullopt;
  // Only the base's value at 35 °C is saved, not its curve; restore allows for the difference.
  const Vec3 b = base_.at(kRefTemp);
  std::array<double, 21> upper;
  std::size_t k = 0;
  // Row by row from the diagonal, 6 + 5 + 4 + 3 + 2 + 1 = 21 values. parse_memory reads them in
  // this same order.
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = i; j < 6; ++j) upper[k++] = p_[i * 6 + j];
  }
  std::string out;
  out.reserve(640);
  out += kMemoryVersion;
  out += ';';
  out += *device_key_;
  out += ';';
  append_joined(out, b);
  out += ';';
  append_joined(out, x_);
  out += ';';
  append_joined(out, upper);
  return out;
}

std::optional<Memory> parse_memory(std::string_view text) {
  std::array<std::string_view, 5> fields;
  if (!split_exact(text, ';', fields) || fields[0] != kMemoryVersion) return std::nullopt;
  Memory m;
  m.key = std::string(fields[1]);
  std::array<double, 21> upper;
  if (!parse_numbers(fields[2], m.base) || !parse_numbers(fields[3], m.state) || !parse_numbers(fields[4], upper)) {
    return std::nullopt;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = i; j < 6; ++j) {
      m.covariance[i * 6 + j] = upper[k];
      m.covariance[j * 6 + i] = upper[k];
      ++k;
    }
  }
  for (std::size_t i = 0; i < 6; ++i) {
    // A variance that is zero or negative makes the whole text unusable.
    if (!(m.covariance[i * 6 + i] > 0)) return std::nullopt;
  }
  return m;
}

bool BiasKalman::restore(std::string_view key, std::optional<std::string_view> text) {
  // The key is stored even when no text is given, which is what enables memory. A repeated call
  // after a success returns early, since merging the same memory twice would count its evidence
  // twice.
  if (!device_key_ || *device_key_ != key) {
    device_key_ = std::string(key);
    restored_ = false;
  } else if (restored_) {
    return true;
  }
  if (!text) return false;

  const auto saved = parse_memory(*text);
  // restored_ stays false here, so a later call with a usable text can still succeed.
  if (!saved || saved->key != key) return false;
  const std::array<double, 3>& saved_base = saved->base;
  const Vec6& saved_x = saved->state;
  const Mat6& ps = saved->covariance;

  // The saved state expressed against the base installed now keeps the saved total bias at 35 °C.
  const Vec3 bc = base_.at(kRefTemp);
  Vec6 z = saved_x;
  for (int i = 0; i < 3; ++i) z[i] = saved_x[i] + saved_base[i] - bc[i];

  // The saved state enters as a direct measurement of all six elements, weighted by its own
  // covariance. Anything learned since the start is merged with it, not overwritten.
  std::array<double, 36> h{};
  for (int i = 0; i < 6; ++i) h[i * 6 + i] = 1.0;
  std::array<double, 6> y{};
  for (int i = 0; i < 6; ++i) y[i] = z[i] - x_[i];
  Mat6 r = ps;
  // Extra room of (0.01 °/s)² for offsets that have shifted since the text was saved.
  for (int i = 0; i < 3; ++i) r[i * 6 + i] += kMemorySlackVar;
  const bool accepted = kalman_update<6>(x_, p_, h, r, y, kNoGate);
  if (accepted) learned_ = true;
  restored_ = accepted;
  return accepted;
}

std::string format_memory_number(double v) {
  // These spellings keep the text complete, but parse_memory refuses values that are not finite.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip scientific form, e.g. "1.5e-03", then the exponent without "+" and leading zeros.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  std::string out(s.substr(0, e + 1));
  // "1.5e-03" becomes "1.5e-3". The loop stops before the last digit, so "1e+00" becomes "1e0" and
  // not a bare "1e".
  std::size_t i = e + 1;
  if (s[i] == '-') out += '-';
  if (s[i] == '-' || s[i] == '+') ++i;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
  return out;
}

}  // namespace vorta::bias
