// The one road to the remote service: JSON in, bounded JSON out, every failure as one message text.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "core/service/api_client.h"
#include "core/service/curl_common.h"
#include "core/base/text_trim.h"

namespace tq {

namespace {

constexpr long kExchangeLimitMs = 8000;          // connect, redirects, send and the whole reply
constexpr size_t kReplyLimit = 2 * 1024 * 1024;  // bytes of reply body kept; the rest is dropped

struct Exchange {
    std::string body;
    bool truncated = false;
    // Status of the response whose head was read last, and whether that head was complete and final
    // (not a redirect that libcurl is about to follow), i.e. the reply body is being read.
    long status = 0;
    bool sawLocation = false;
    bool inBody = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        ex->status = 0;
        ex->sawLocation = false;
        const size_t sp = line.find(' ');
        if (sp != std::string_view::npos) ex->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        const bool informational = ex->status >= 100 && ex->status < 200;
        const bool redirect = ex->status >= 300 && ex->status < 400 && ex->sawLocation;
        if (!informational && !redirect) ex->inBody = true;
    } else if (line.size() >= 9) {
        std::string name(line.substr(0, 9));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "location:") ex->sawLocation = true;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex->inBody = true;
    const size_t room = kReplyLimit - ex->body.size();
    if (n <= room) {
        ex->body.append(data, n);
        return n;
    }
    // Keep what fits and stop reading; the cut is not an error.
    ex->body.append(data, room);
    ex->truncated = true;
    return CURL_WRITEFUNC_ERROR;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The refusal message: the `error` text, else the `message` text, else the trimmed body itself,
// else the status code.
std::string refusalMessage(const std::string& body, long status) {
    std::string message = trimSpace(body);
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        std::string errorText, messageText;
        bool decodes = true;
        const auto member = [&](const char* key, std::string& out) {
            const auto it = parsed.find(key);
            if (it == parsed.end() || it->is_null()) return;
            if (it->is_string()) out = it->get<std::string>();
            else decodes = false;  // a member of the wrong type: not an error reply body
        };
        member("error", errorText);
        member("message", messageText);
        if (decodes) {
            if (std::string e = trimSpace(errorText); !e.empty()) message = e;
            else if (std::string m = trimSpace(messageText); !m.empty()) message = m;
        }
    }
    if (message.empty()) message = "服务返回状态码 " + std::to_string(status);
    return message;
}

}  // namespace

Error APIClient::requestJSONWithContext(const std::string& method, const std::string& apiPath,
                                        const nlohmann::ordered_json* request, nlohmann::json* reply) {
    std::string base = cfg.ServerURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string address = base + apiPath;

    std::string payload;
    if (request) {
        try {
            payload = request->dump();
        } catch (const std::exception& e) {
            return wrap("序列化请求失败", e.what());
        }
    }

    // Any scheme parses here; only http and https may be sent (checked by libcurl at the sending step).
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url) return wrap("创建请求失败", curlUrlReason(CURLUE_OUT_OF_MEMORY));
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME); uc != CURLUE_OK) {
        return wrap("创建请求失败", curlUrlReason(uc));
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return wrap("创建请求失败", curlReason(CURLE_OUT_OF_MEMORY));
    CURL* h = curl.get();

    // Our only header is Content-Type with a body. libcurl's own additions are switched off: its
    // "Accept: */*", its form Content-Type on a body-less POST, and "Expect: 100-continue".
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, request ? "Content-Type: application/json" : "Content-Type:");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, CurlDeleter> headerList(headers);
    if (!headers) return wrap("创建请求失败", curlReason(CURLE_OUT_OF_MEMORY));

    Exchange ex;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // One limit for everything, the name lookup included (the threaded resolver honours it).
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
    // At the limit the lookup thread is left to finish on its own: by default libcurl waits for it, and a
    // slow DNS server (5 s per try and server) would hold the call long past the limit.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    const std::string noProxy = noProxyList();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    if (request || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
        if (!ex.inBody) return wrap("网络请求失败", curlReason(rc, detail));
        return wrap("读取响应失败", curlReason(rc, detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (status >= 200 && status <= 299) {
        if (!reply) return {};
        if (trimSpace(ex.body).empty()) return {};
        nlohmann::json decoded;
        try {
            decoded = nlohmann::json::parse(ex.body);
        } catch (const std::exception& e) {
            return wrap("解析响应失败", e.what());
        }
        // A JSON null leaves the reply record as it was, as an empty body does.
        if (!decoded.is_null()) *reply = std::move(decoded);
        return {};
    }
    return Error(refusalMessage(ex.body, status));
}

}  // namespace tq
