/*
 * Turns a codec value into its display name and a phone's app text into its operating system,
 * without keeping state.
 */
#include "quon_remote/msg.hpp"

namespace quon_remote::msg {

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::H264:
      return "H264";
    case Codec::Hevc:
      return "Hevc";
    case Codec::Av1:
      return "Av1";
    case Codec::Tiles:
      return "Tiles";
  }
  return "?";
}

std::optional<PhoneOs> PhoneOs::from_app(std::string_view app) {
  // Only the first slash counts: "ios/1/2" yields "ios", while "Android/1" matches nothing.
  const size_t slash = app.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view system = app.substr(0, slash);
  if (system == "android") return PhoneOs(Android);
  if (system == "ios") return PhoneOs(Ios);
  return std::nullopt;
}

}  // namespace quon_remote::msg
