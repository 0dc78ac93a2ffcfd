#pragma once
// Gyro-bias estimation as a function of temperature.
//
// The bias at temperature T (°C) is modelled per axis as base(T) + b0 + s·(T − 35): base is a fixed prior from
// the glasses' factory calibration, and the filter's six-number state is the offset b0 at 35 °C and the slope s
// per °C. The filter learns from half-second windows of samples: still windows measure the bias directly, and
// the gravity direction compared across two still windows 20 to 300 s from each other (rotation closure) measures the
// bias about the two axes perpendicular to gravity. Everything runs in f64; units are rad/s, m/s², °C and s.
//
// What was learned survives restarts as one line of text (`memory` / `restore`), bound to a device key and to
// the base installed when it was written.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorta::bias {

enum class BaseKind : std::uint8_t { None = 0, Constant = 1, Curve = 2 };

// The fixed prior bias. A curve holds points (t °C, bx, by, bz rad/s), ascending in t, at least one point.
struct Base {
  BaseKind kind = BaseKind::None;
  std::array<double, 3> constant{};
  std::vector<std::array<double, 4>> curve;

  static Base none() { return {}; }
  static Base constant_vector(std::array<double, 3> v) { return {BaseKind::Constant, v, {}}; }
  static Base temperature_curve(std::vector<std::array<double, 4>> points) {
    return {BaseKind::Curve, {}, std::move(points)};
  }

  // base(T): zeros, the vector, or the curve (its end values outside its range, linear in between).
  std::array<double, 3> at(double t) const;

  // Same kind and every number of that kind equal.
  friend bool operator==(const Base& a, const Base& b);
};

class BiasKalman {
 public:
  using Vec6 = std::array<double, 6>;
  using Mat6 = std::array<double, 36>;  // row-major

  BiasKalman();

  // One accepted sample: gyro (rad/s, median-filtered), accel (m/s²), temperature (°C; exactly 0 means the
  // sample carries none), dt (s). Returns the bias at the current temperature after this step's updates.
  std::array<float, 3> step(std::array<float, 3> gyro, std::array<float, 3> accel, float temp, float dt);

  // Installs a temperature curve (t, bx, by, bz) as the base with slope deviation 0.004 °/s per °C. An empty
  // list does nothing.
  void set_base_curve(std::span<const std::array<float, 4>> curve);

  // Installs a new base. Before anything was learned the state restarts from zero; afterwards the total bias at
  // the current temperature is kept and softly pulled (σ 0.15 °/s on the bias, `slope_deviation` °/s per °C on
  // the slopes) towards the new base. The same base again changes nothing.
  void rebase(const Base& base, double slope_deviation);

  // The memory line, absent until `restore` gave the filter a device key.
  std::optional<std::string> memory() const;

  // Merges a memory line written for `key` (absent: the key's file could not be read). True when merged now or
  // already merged for this key; a refused text changes neither state nor covariance.
  bool restore(std::string_view key, std::optional<std::string_view> text);

  // base(T) + b0 + s·(T − 35) with the current state.
  std::array<double, 3> bias_at(double t) const;

  const Vec6& state() const { return x_; }
  const Mat6& covariance() const { return p_; }
  const Base& base() const { return base_; }
  std::optional<double> last_temperature() const { return last_temp_; }
  const std::optional<std::string>& device_key() const { return device_key_; }
  bool learned() const { return learned_; }
  bool restored() const { return restored_; }
  bool skip_next_still() const { return skip_; }
  bool has_previous_still() const { return prev_.has_value(); }
  std::uint32_t rejection_count() const { return rejections_; }
  bool integrating() const { return integrating_; }
  double integration_time() const { return int_time_; }

 private:
  struct StillWindow {
    std::array<double, 3> mean{};
    std::array<double, 3> sigma{};
    double temp = 0;
  };

  void close_window();
  void start_integration(const std::array<double, 3>& u, double sigma_u);
  void measure_still(const StillWindow& w);
  void measure_closure(const std::array<double, 3>& u, double sigma_u);

  Vec6 x_{};
  Mat6 p_{};
  Base base_;
  std::optional<double> last_temp_;
  std::optional<std::string> device_key_;
  bool learned_ = false;
  bool restored_ = false;

  // Window sums.
  double sum_dt_ = 0;
  double sum_n_ = 0;
  std::array<double, 3> sum_g_{};
  std::array<double, 3> sum_g2_{};
  double sum_amag_ = 0;
  double sum_amag2_ = 0;
  std::array<double, 3> sum_a_{};
  double sum_t_ = 0;

  bool skip_ = true;
  std::optional<StillWindow> prev_;
  std::uint32_t rejections_ = 0;

  // Rotation integration since the anchor window.
  bool integrating_ = false;
  std::array<double, 3> anchor_u_{};
  double anchor_sigma_ = 0;
  std::array<double, 4> dq_{1, 0, 0, 0};
  std::array<double, 9> jb_{};
  std::array<double, 9> js_{};
  std::array<double, 3> used_{};
  double int_time_ = 0;
  double travelled_ = 0;
};

// A memory line read back: the device key it was written for, the base at 35 °C, the state and the full
// covariance (mirrored from its upper triangle).
struct Memory {
  std::string key;
  std::array<double, 3> base{};
  BiasKalman::Vec6 state{};
  BiasKalman::Mat6 covariance{};
};

// The line's fields; none unless it has exactly the five fields of the current version, finite numbers in the
// right counts and a positive covariance diagonal (the key is not checked).
std::optional<Memory> parse_memory(std::string_view text);

// A memory number: the shortest exponent form that reads back as the same f64 ("1.5e-3", "1e0", "-0e0";
// "NaN", "inf", "-inf" for the values a memory never holds when it is read back).
std::string format_memory_number(double v);

}  // namespace vorta::bias
