#pragma once
// What every libcurl transfer of the program shares: proxies from the environment, never for the
// loopback interface; and failures in the user's words (libcurl's own texts are English, so they go
// to standard error and the notice names the kind of failure in Chinese).
#include <string>

#include <curl/curl.h>

namespace tq {

// CURLOPT_NOPROXY: the environment's no_proxy (or NO_PROXY) and the loopback names.
std::string noProxyList();

// The Chinese reason for `code`; `detail` (libcurl's error buffer, may be empty) is written to
// standard error with it.
std::string curlReason(CURLcode code, const char* detail = nullptr);

// The Chinese reason for an address libcurl cannot parse.
std::string curlUrlReason(CURLUcode code);

}  // namespace tq
