/*
 * Maps libcurl's transfer and address error codes to short Chinese reasons, logging libcurl's own
 * text to standard error first, and builds the proxy bypass list; no state is kept between calls.
 */
#include "core/service/curl_common.h"

#include <cstdio>
#include <cstdlib>

namespace tq {

namespace {

std::string reasonFor(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "无法解析服务器地址";
        case CURLE_COULDNT_CONNECT: return "无法连接到服务器";
        case CURLE_OPERATION_TIMEDOUT: return "连接超时";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER: return "安全连接失败（证书或加密协商）";
        case CURLE_UNSUPPORTED_PROTOCOL: return "不支持的地址协议";
        case CURLE_URL_MALFORMAT: return "地址格式不正确";
        case CURLE_TOO_MANY_REDIRECTS: return "重定向次数过多";
        case CURLE_GOT_NOTHING: return "服务器没有返回数据";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return "网络传输中断";
        case CURLE_WRITE_ERROR: return "写入数据失败";
        case CURLE_OUT_OF_MEMORY: return "内存不足";
        case CURLE_ABORTED_BY_CALLBACK: return "已取消";
        case CURLE_FILESIZE_EXCEEDED: return "文件过大";
        // Codes without wording of their own keep their number, so 16 reads "网络错误（错误码 16）".
        default: return "网络错误（错误码 " + std::to_string(static_cast<int>(code)) + "）";
    }
}

}  // namespace

std::string noProxyList() {
    const char* env = std::getenv("no_proxy");
    // An empty no_proxy counts as unset, so NO_PROXY still gets its turn.
    if (!env || !*env) env = std::getenv("NO_PROXY");
    const std::string fromEnv = env ? env : "";
    // libcurl takes "*" as "every host" only when it is the whole list; appending names would
    // break that.
    if (fromEnv == "*") return fromEnv;
    return (fromEnv.empty() ? "" : fromEnv + ",") + "localhost,127.0.0.1,::1";
}

std::string curlReason(CURLcode code, const char* detail) {
    // A null or empty detail drops the separator too.
    std::fprintf(stderr, "libcurl: %s%s%s\n", curl_easy_strerror(code), detail && *detail ? ": " : "",
                 detail && *detail ? detail : "");
    return reasonFor(code);
}

std::string curlUrlReason(CURLUcode code) {
    std::fprintf(stderr, "libcurl: %s\n", curl_url_strerror(code));
    if (code == CURLUE_OUT_OF_MEMORY) return "内存不足";
    if (code == CURLUE_UNSUPPORTED_SCHEME) return "不支持的地址协议";
    // Every remaining parse failure counts as a malformed address.
    return "地址格式不正确";
}

}  // namespace tq
