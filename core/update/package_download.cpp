/*
 * Streams an update package to disk while hashing it, then compares the digest and verifies the
 * signature before handing the file over. downloadUpdatePackage prepares the folder and the curl
 * handle, and the two curl callbacks share one Transfer with it. onHeader follows redirects until
 * the final head, acceptHead checks that head and creates the file, and onBody passes the bytes on
 * in bounded pieces. A callback that stops the transfer leaves its reason in Transfer::failure,
 * which is read before curl's own result. Once the folder exists, failures leave through one
 * lambda that removes it.
 */
#include "core/update/package_download.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "core/base/digest.h"
#include "core/base/platform.h"
#include "core/base/text_trim.h"
#include "core/service/curl_common.h"
#include "core/update/package_signature.h"
#include "core/update/update_version.h"

namespace tq {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// The query is cut off first, so a slash inside it is not taken for a separator:
// "pkg/app.exe?from=/x" gives "app.exe". Trailing separators go next, so "pkg/app.exe/" gives the
// same name.
std::string updateFileNameForURL(std::string_view url) {
    if (const size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
    while (!url.empty() && (url.back() == '/' || url.back() == '\\')) url.remove_suffix(1);
    const size_t sep = url.find_last_of("/\\");
    std::string name(sep == std::string_view::npos ? url : url.substr(sep + 1));
    if (name.empty() || name == "." || name == "\\") return "update.exe";
    return name;
}

namespace {

// 1,800,000 ms, a limit on the whole transfer including redirects, not on a single idle period.
constexpr long kDownloadLimitMs = 30L * 60 * 1000;
constexpr long kMaxRedirects = 10;
const char* const kBadSignature = "更新包签名无效，已取消更新";

// Uses units of 1024 * 1024 bytes with one decimal: 1572864 bytes become "1.5".
std::string megabytes(int64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0 / 1024.0);
    return buf;
}

struct CurlEasy {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlUrl {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct DigestCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One download in progress: what the transfer callbacks share.
struct Transfer {
    // The raw pointers here and below are borrowed from downloadUpdatePackage, which must keep
    // their targets alive until the transfer and the final checks are over.
    const UpdateProgressSink* progress = nullptr;
    UpdateRuntime* runtime = nullptr;
    CURL* curl = nullptr;
    std::string filePath;
    // Empty until acceptHead has approved the response, so an error page is never written to disk.
    // takePiece dereferences it unchecked and relies on that order.
    std::optional<NewFile> file;
    EVP_MD_CTX* sha = nullptr;
    int64_t received = 0;
    // -1 means that no length was announced; reportProgress then shows a byte count instead of a
    // percentage.
    int64_t declared = -1;
    int lastPercent = -1;
    steady_clock::time_point lastEvent;

    // The head of the response being read: its status and whether it is a redirect to follow.
    long status = 0;
    bool sawLocation = false;
    // Set as soon as acceptHead is entered, even if it then refuses, so the callbacks do not run
    // it a second time or create the file twice.
    bool headDone = false;
    std::optional<Error> failure;  // why a callback stopped the transfer

    // The final response's head is in: status, declared length, then the target file.
    bool acceptHead() {
        headDone = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // A 3xx answer without a Location header also arrives here, as there is nothing to follow,
        // and is refused like any other status outside 2xx.
        if (code < 200 || code > 299) {
            failure = Error("下载更新包失败，服务返回状态码 " + std::to_string(code));
            return false;
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            declared = static_cast<int64_t>(length);
        }
        // Refuses an oversized package from its announced length, before the file exists. Exactly
        // 512 MiB is still accepted.
        if (declared > kMaxUpdatePackageBytes) {
            failure = Error("更新包过大，请重新检查版本包");
            return false;
        }
        Result<NewFile> created = NewFile::create(filePath);
        if (!created) {
            failure = wrap("创建更新文件失败", created.error());
            return false;
        }
        file.emplace(std::move(*created));
        return true;
    }

    // Writes and hashes the same bytes in the same order, so the final digest describes what was
    // handed to the file. Any false return has set failure first.
    bool takePiece(const char* data, size_t n) {
        if (Error e = file->write(std::string_view(data, n))) {
            failure = wrap("写入更新包失败", e);
            return false;
        }
        if (EVP_DigestUpdate(sha, data, n) != 1) {
            failure = Error("计算更新包摘要失败: SHA-256 计算出错");
            return false;
        }
        received += static_cast<int64_t>(n);
        // The announced length may be absent or too small, so the limit is enforced again on the
        // bytes that really arrive.
        if (received > kMaxUpdatePackageBytes) {
            failure = Error("更新包过大，请重新检查版本包");
            return false;
        }
        reportProgress();
        return true;
    }

    void reportProgress() {
        const steady_clock::time_point now = runtime->now();
        if (declared > 0) {
            double ratio = static_cast<double>(received) / static_cast<double>(declared);
            if (ratio > 1) ratio = 1;
            // Maps the download onto 5 to 75 percent: 50 MB of 100 MB gives 70 * 0.5 + 5 = 40. The
            // steps outside that span are reported by downloadUpdatePackage.
            int percent = static_cast<int>(70 * ratio) + 5;
            if (percent > 75) percent = 75;
            // Both must hold for an event: a higher percentage than last time and at least 300 ms
            // since then. The bar therefore never moves backwards and the sink is not flooded.
            if (percent <= lastPercent || now - lastEvent < 300ms) return;
            (*progress)("download", percent,
                        "正在下载新版本（" + megabytes(received) + "MB / " + megabytes(declared) + "MB）");
            lastPercent = percent;
            lastEvent = now;
        } else {
            // Without a total, the percentage stays at 45 and only the megabyte count changes, at
            // most once a second.
            if (now - lastEvent < 1s) return;
            (*progress)("download", 45, "正在下载新版本（已下载 " + megabytes(received) + "MB）");
            lastEvent = now;
        }
    }
};

// libcurl calls this once per header line, for each response in a redirect chain. Returning
// anything but n aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A status line starts a new response, so what was learned from the previous one is
        // cleared; otherwise a redirect's Location would still count for the answer that follows
        // it. "HTTP/1.1 302 Found" gives 302.
        t->status = 0;
        t->sawLocation = false;
        if (const size_t sp = line.find(' '); sp != std::string_view::npos)
            t->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a head. Interim 1xx answers and redirects are passed over because
        // another head follows; the first one that is neither goes to acceptHead.
        const bool interim = t->status >= 100 && t->status < 200;
        const bool redirect = t->status >= 300 && t->status < 400 && t->sawLocation;
        if (!interim && !redirect && !t->headDone && !t->acceptHead()) return 0;
    } else if (line.size() >= 9) {
        // "location:" is nine characters long, and header names may come in any letter case.
        std::string name(line.substr(0, 9));
        if (toLowerASCII(name) == "location:") t->sawLocation = true;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Normally onHeader has accepted the head by now. If it has not, that happens here, since
    // takePiece needs the open file.
    if (!t->headDone && !t->acceptHead()) return CURL_WRITEFUNC_ERROR;
    // Never more than one byte past the limit is taken in; that byte is enough to refuse the package.
    size_t usable = n;
    // At least 1 on every call, because takePiece stops the transfer as soon as the limit is
    // passed. With exactly 536870912 bytes received, one more byte is let in and then refused.
    const int64_t room = kMaxUpdatePackageBytes + 1 - t->received;
    if (static_cast<int64_t>(usable) > room) usable = static_cast<size_t>(room);
    for (size_t off = 0; off < usable; off += kUpdatePieceBytes) {
        const size_t piece = std::min(kUpdatePieceBytes, usable - off);
        if (!t->takePiece(data + off, piece)) return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

}  // namespace

Result<UpdatePackage> downloadUpdatePackage(const UpdateDownload& offer, UpdateRuntime& runtime,
                                            const UpdateProgressSink& progress) {
    // What can be refused without the package is refused before a byte is fetched.
    if (Error e = checkOfferedVersion(offer.runningVersion, offer.version, offer.forced)) return e;
    if (!isSignatureShaped(offer.signature)) return Error(kBadSignature);

    progress("download", 5, "正在下载新版本");
    // "tq-auth-update-<random number>" in the system's temporary folder, private to the user.
    Result<std::string> folder = makePrivateTempFolder("tq-auth-update-");
    if (!folder) return wrap("创建更新目录失败", folder.error());
    const std::string dir = *folder;

    Transfer t;
    t.progress = &progress;
    t.runtime = &runtime;
    // Named after the offered address rather than the escaped one, so a blank in the file name
    // stays a blank.
    t.filePath = utf8Path(fsPath(dir) / fsPath(updateFileNameForURL(offer.url)));

    // Drops the open file before deleting the folder, as Windows generally refuses to remove a
    // file that is in use. A failed cleanup is ignored so that the caller gets the original error.
    auto fail = [&](Error e) -> Result<UpdatePackage> {
        t.file.reset();
        std::error_code ec;
        fs::remove_all(fsPath(dir), ec);
        return e;
    };

    // CURLOPT_CURLU keeps a reference to this handle without copying it. Declared before curl, it
    // is destroyed after it.
    std::unique_ptr<CURLU, CurlUrl> url(curl_url());
    // Blanks are sent escaped, as any browser would.
    std::string requestURL;
    for (char c : offer.url) requestURL += (c == ' ') ? std::string("%20") : std::string(1, c);
    std::unique_ptr<CURL, CurlEasy> curl(curl_easy_init());
    std::unique_ptr<EVP_MD_CTX, DigestCtx> sha(EVP_MD_CTX_new());
    if (!url || !curl) return fail(wrap("创建下载请求失败", "无法初始化 HTTP 客户端"));
    // The flag lets the parser accept schemes that libcurl does not support; the protocol lists
    // below decide what may actually be fetched.
    if (const CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, requestURL.c_str(), CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
        return fail(wrap("创建下载请求失败", curlUrlReason(uc)));
    }
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return fail(wrap("计算更新包摘要失败", "无法初始化 SHA-256"));
    t.sha = sha.get();
    t.curl = curl.get();

    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same two schemes, so a server cannot steer the download to
    // a file: address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kDownloadLimitMs);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl copies string options, so the temporary list may vanish after this statement.
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
    // A proxy's answer to CONNECT is not the package's head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kUpdatePieceBytes));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    // One second back, so that the first piece is always reported.
    t.lastEvent = runtime.now() - 1s;
    const CURLcode rc = curl_easy_perform(h);
    // Comes before the check of rc: a callback's refusal reaches curl only as a generic write
    // error, while failure holds the real reason.
    if (t.failure) return fail(*t.failure);
    if (rc != CURLE_OK) return fail(wrap("下载更新包失败", curlReason(rc, errbuf)));
    // Covers a transfer that ended without either callback accepting a head. Past this line the
    // status has been checked and t.file is open, which close() below needs.
    if (!t.headDone && !t.acceptHead()) return fail(*t.failure);

    progress("download", 80, "下载完成，正在校验更新包");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_DigestFinal_ex(t.sha, digest, &digestLen) != 1)
        return fail(wrap("计算更新包摘要失败", "无法完成 SHA-256"));
    const std::string hex = hexDigits(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
    // The offered digest is trimmed and lower-cased, so its letter case does not matter. The
    // computed one goes into the manifest below, not the offered text.
    if (hex != toLowerASCII(trimSpace(offer.sha256))) return fail(Error("更新包校验失败，请重新检查更新"));
    // The signature covers the version and the digest of the bytes that actually arrived.
    if (!verifyUpdateSignature(offer.publicKeys, updateManifest(offer.version, hex), offer.signature))
        return fail(Error(kBadSignature));

    // Closed before success is reported, so an error that surfaces only on closing still rejects
    // the package, and the caller gets a file that is no longer held open here.
    if (Error e = t.file->close()) return fail(wrap("写入更新包失败", e));
    return UpdatePackage{dir, t.filePath};
}

}  // namespace tq
