#pragma once
// libcurl's failures in the user's words: its own texts are English, so they go to standard error
// and the notice names the kind of failure in Chinese.
#include <string>

#include <curl/curl.h>

namespace tq {

// The Chinese reason for `code`; `detail` (libcurl's error buffer, may be empty) is written to
// standard error with it.
std::string curlReason(CURLcode code, const char* detail = nullptr);

// The Chinese reason for an address libcurl cannot parse.
std::string curlUrlReason(CURLUcode code);

}  // namespace tq
