#include "core/service/api_client.h"

#include <mutex>

#include <curl/curl.h>

namespace tq {

namespace {
std::once_flag curlInitOnce;
}

APIClient::APIClient(ClientConfig c) : cfg(std::move(c)) {
    // libcurl's global set-up is not safe to race with requests on other threads, so it happens once,
    // before the first request can start.
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

APIClient::~APIClient() = default;

}  // namespace tq
