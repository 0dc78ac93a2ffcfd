#pragma once
// Owners of libcurl's handles: a transfer (an easy handle), a header list, a parsed address and a string libcurl
// allocated. The crash reports send with them, and the updater downloads with them.
#include <curl/curl.h>

#include "base/unique.hpp"

namespace quon_app_lib::crash::curl {

using Easy = base::Unique<CURL, curl_easy_cleanup>;
using List = base::Unique<curl_slist, curl_slist_free_all>;
using Url = base::Unique<CURLU, curl_url_cleanup>;
using Chars = base::Unique<char, curl_free>;

}  // namespace quon_app_lib::crash::curl
