// Limits a libcurl handle to https, for the request and for any redirect: every request of ours
// is signed, and a signature never travels in clear text. Header-only, for the libraries that
// link libcurl.
#pragma once

#include <curl/curl.h>

namespace quelt {

inline void RestrictToHttps(CURL* handle) {
  // The string options came with libcurl 7.85; older releases take the bit mask.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
}

}  // namespace quelt
