// Fetching one remote image (the service's ready-made login QR picture) as a data URL. Uses an HTTP
// client of its own: nothing of the service client's state is involved.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/service/api_client.h"
#include "core/service/curl_common.h"
#include "core/base/base64.h"
#include "core/base/text_trim.h"

namespace tq {
namespace {

constexpr long kTimeLimitMs = 10000;
constexpr size_t kMaxImageBytes = 8 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// The scheme of a URL reference (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"), or empty.
std::string schemeOf(const std::string& ref) {
    if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return {};
    for (size_t i = 1; i < ref.size(); ++i) {
        char c = ref[i];
        if (c == ':') return toLowerASCII(ref.substr(0, i));
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

bool isRedirectStatus(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What one exchange (one hop of a redirect chain) delivered.
struct Hop {
    long status = 0;
    bool headDone = false;  // the head of a non-interim response has arrived
    bool sawContentType = false;
    std::string contentType;
    bool sawLocation = false;
    std::string location;
    bool redirect = false;   // a redirect to follow; the transfer was stopped after its head
    bool cut = false;        // the body reached the size limit; the transfer was stopped there
    std::optional<Error> refusal;  // status or content type refused at the head
    std::string body;
};

size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * nitems;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response head (after an interim 1xx one, too)
        *hop = Hop{};
        size_t sp = line.find(' ');
        if (sp != std::string::npos) hop->status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (hop->status >= 100 && hop->status < 200) return n;
        hop->headDone = true;
        if (isRedirectStatus(hop->status) && !trimSpace(hop->location).empty()) {
            hop->redirect = true;
            return 0;  // the body of a redirect is not needed
        }
        if (hop->status != 200) {
            hop->refusal = Error("图片服务返回异常状态: " + std::to_string(hop->status));
            return 0;
        }
        if (hop->contentType.empty()) hop->contentType = "image/png";
        if (toLowerASCII(hop->contentType).rfind("image/", 0) != 0) {
            hop->refusal = Error("远程内容不是图片");
            return 0;
        }
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = toLowerASCII(trimSpace(line.substr(0, colon)));
    std::string value = trimSpace(line.substr(colon + 1));
    if (name == "content-type" && !hop->sawContentType) {
        hop->sawContentType = true;
        hop->contentType = value;
    } else if (name == "location" && !hop->sawLocation) {
        hop->sawLocation = true;
        hop->location = value;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * nmemb;
    const size_t room = kMaxImageBytes - hop->body.size();
    if (n > room) {
        hop->body.append(data, room);
        hop->cut = true;
        return 0;  // enough: the rest is never read
    }
    hop->body.append(data, n);
    return n;
}

}  // namespace

Result<std::string> APIClient::FetchRemoteImageDataURL(const std::string& rawURL) {
    const std::string address = trimSpace(rawURL);
    if (address.empty()) return Error("图片地址不能为空");

    UrlHandle url(curl_url());
    if (!url) return Error("创建图片请求失败: 内存不足");
    const std::string scheme = schemeOf(address);
    if (scheme.empty()) {
        // No scheme: still tell an unparsable text apart from a plain host-and-path reference.
        CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                                    CURLU_DEFAULT_SCHEME | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
        if (rc != CURLUE_OK) return Error(std::string("图片地址不合法: ") + curlUrlReason(rc));
        return Error("图片地址协议不支持");
    }
    if (scheme != "http" && scheme != "https") return Error("图片地址协议不支持");
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error(std::string("图片地址不合法: ") + curlUrlReason(rc));

    char* normalised = nullptr;
    rc = curl_url_get(url.get(), CURLUPART_URL, &normalised, 0);
    if (rc != CURLUE_OK) return Error(std::string("创建图片请求失败: ") + curlUrlReason(rc));
    std::string current = normalised;
    curl_free(normalised);

    EasyHandle easy(curl_easy_init());
    if (!easy) return Error("创建图片请求失败: 无法初始化 HTTP 客户端");
    char errbuf[CURL_ERROR_SIZE];
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // At the limit a name lookup still running is left to finish on its own instead of being waited for.
    curl_easy_setopt(easy.get(), CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeLimitMs);
    Hop hop;
    for (int redirects = 0;; ++redirects) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("下载图片失败: 超过 10 秒仍未完成");
        hop = Hop{};
        errbuf[0] = '\0';
        curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &hop);
        CURLcode code = curl_easy_perform(easy.get());

        if (hop.redirect) {
            if (redirects >= kMaxRedirects) return Error("下载图片失败: 重定向次数过多（超过 10 次）");
            // Resolve the target against the address just fetched.
            if (curl_url_set(url.get(), CURLUPART_URL, hop.location.c_str(),
                             CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
                return Error("下载图片失败: 重定向地址不合法: " + hop.location);
            }
            char* next = nullptr;
            char* nextScheme = nullptr;
            curl_url_get(url.get(), CURLUPART_SCHEME, &nextScheme, 0);
            std::string s = nextScheme ? toLowerASCII(nextScheme) : std::string();
            curl_free(nextScheme);
            if (s != "http" && s != "https") return Error("下载图片失败: 重定向地址的协议不支持: " + s);
            if (curl_url_get(url.get(), CURLUPART_URL, &next, 0) != CURLUE_OK) {
                return Error("下载图片失败: 重定向地址不合法: " + hop.location);
            }
            current = next;
            curl_free(next);
            continue;
        }
        if (hop.refusal) return *hop.refusal;
        if (code != CURLE_OK && !hop.cut) {
            const std::string why = curlReason(code, errbuf);
            return Error((hop.headDone ? "读取图片数据失败: " : "下载图片失败: ") + why);
        }
        break;
    }
    if (hop.body.empty()) return Error("图片内容为空");
    return "data:" + hop.contentType + ";base64," + base64Encode(hop.body);
}

}  // namespace tq
