#pragma once
// HTTP GETs of the updater over libcurl: TLS verified, proxies from the environment, redirects only to https,
// a size limit on the body, connect and stall time-outs.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quon_app_lib::updater::download {

// Whether the updater may fetch `url`: https, or plain http to a loopback address (127.0.0.0/8, [::1],
// "localhost").
bool allowed(std::string_view url);

// The body of a GET of `url` with the header Accept: `accept`. A status outside 200-299 fails with "Download
// request failed with status: {}"; a body announced or growing above `max_bytes` fails (Limit); a body cut short
// or any transfer error fails with curl's text. `url` must be allowed (checked again here).
base::Result<std::string> get(std::string_view url, std::string_view accept, size_t max_bytes);

}  // namespace quon_app_lib::updater::download
