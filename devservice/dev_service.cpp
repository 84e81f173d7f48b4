/*
 * Plays the remote service over HTTP for a client under development: QR sign-in sessions,
 * submitted wishes, update offers and their downloads. routes() ties paths to handlers; a
 * pre-routing step first applies the hold, delay or refusal set through /dev/behaviour to the
 * /api/ paths. Sessions live in memory and the behaviour in opt, both guarded by mu. Wishes and
 * release descriptors live on disk under the data folder, and descriptors are read afresh for each
 * request that needs them. Call listen(), or bindAnyPort() and then serve(); stop() lets held
 * requests go before it stops the server.
 */
#include "dev_service.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace tqdev {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void replyJSON(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Returns void like the handlers, so they can write "return refuse(...)" and leave in one
// statement.
void refuse(httplib::Response& res, int status, const std::string& message) {
    replyJSON(res, status, ordered_json{{"error", message}});
}

// Strips ASCII blanks and the ideographic and no-break spaces a pasted text may carry.
std::string trim(std::string t) {
    static const std::string spaces[] = {" ", "\t", "\r", "\n", "\v", "\f", "\u3000", "\u00a0"};
    // Passes repeat until one removes nothing, because blanks can be mixed. With U+3000 then a
    // blank in front, the first pass tries the blank too early and only takes U+3000; the second
    // takes the blank. Each space is compared as its whole UTF-8 sequence, so no other character
    // is cut apart.
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& sp : spaces) {
            if (t.rfind(sp, 0) == 0) {
                t.erase(0, sp.size());
                changed = true;
            }
            if (t.size() >= sp.size() && t.compare(t.size() - sp.size(), sp.size(), sp) == 0) {
                t.erase(t.size() - sp.size());
                changed = true;
            }
        }
    }
    return t;
}

size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a Chinese character of
        // three bytes counts once. The length limits in submitWish are therefore in characters,
        // not bytes.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// A text member of a request object: nothing when missing; an error text when it is not text.
bool textMember(const json& body, const char* key, std::string& out, std::string& error) {
    auto it = body.find(key);
    // A null counts as missing. In both cases `out` keeps what the caller put there, an empty
    // string in these handlers, and the caller's own check decides whether the member was
    // required.
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) {
        error = std::string("字段 ") + key + " 必须是文本";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Parses a request body that must be a JSON object.
bool parseObject(const httplib::Request& req, httplib::Response& res, json& body) {
    // With exceptions switched off, broken JSON comes back as a discarded value. On false the 400
    // reply is already written, so the caller must just return.
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "请求格式不正确，需要 JSON 对象");
        return false;
    }
    return true;
}

std::string rfc3339(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm lt{};
    localtime_r(&t, &lt);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    long off = lt.tm_gmtoff;
    std::string out = buf;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // Made positive after the sign is taken, or the minus would show up again in the hours and
    // minutes. An offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so
    // "-03:30".
    off = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

// Compares dotted version texts part by part, numerically where both parts are numbers.
int compareVersions(const std::string& a, const std::string& b) {
    auto split = [](const std::string& v) {
        std::vector<std::string> parts;
        std::stringstream ss(v);
        std::string p;
        while (std::getline(ss, p, '.')) parts.push_back(p);
        return parts;
    };
    auto pa = split(a), pb = split(b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        // A missing part counts as "0", so "1.2" equals "1.2.0".
        std::string x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
        bool nx = !x.empty() && std::all_of(x.begin(), x.end(), ::isdigit);
        bool ny = !y.empty() && std::all_of(y.begin(), y.end(), ::isdigit);
        // Numbers compare by value, so "1.10" is above "1.9". If either part is not purely digits
        // both compare as text: "10" sorts below "9a" because '1' comes before '9'.
        if (nx && ny) {
            unsigned long long vx = std::stoull(x), vy = std::stoull(y);
            if (vx != vy) return vx < vy ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// A release offered from <data-dir>/updates: one JSON descriptor per release beside its file.
struct Release {
    std::string version, notes, file, platform, arch, channel, publishedAt, message, sha256;
    std::optional<std::string> signature;  // given: offered as it is (even wrong or empty); else signed here
    bool force = false;
    bool anyVersion = false;  // offered even when not newer, as a misbehaving service would
};

std::vector<Release> readReleases(const fs::path& dir) {
    std::vector<Release> out;
    std::error_code ec;
    // With the error code overload a folder that cannot be opened yields no entries instead of an
    // exception, so the result is an empty list. The order of the entries is whatever the file
    // system gives.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        json j = json::parse(in, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            std::cerr << "跳过无法解析的版本描述: " << entry.path() << "\n";
            continue;
        }
        Release r;
        r.version = j.value("version", "");
        r.notes = j.value("notes", "");
        r.file = j.value("file", "");
        r.platform = j.value("platform", "");
        r.arch = j.value("arch", "");
        r.channel = j.value("channel", "stable");
        r.publishedAt = j.value("publishedAt", "");
        r.message = j.value("message", "");
        r.sha256 = j.value("sha256", "");
        r.force = j.value("force", false);
        r.anyVersion = j.value("anyVersion", false);
        // Only a text value counts as given, an empty one included. Any other type leaves the
        // optional unset, and checkUpdate then signs the offer itself.
        if (j.contains("signature") && j["signature"].is_string()) r.signature = j["signature"].get<std::string>();
        // The file must be a bare name. "sub/a.exe" is skipped, since the download address puts
        // the name straight after /downloads/ and that route takes a single path segment.
        if (r.version.empty() || r.file.empty() || fs::path(r.file).filename() != fs::path(r.file)) {
            std::cerr << "跳过不完整的版本描述: " << entry.path() << "\n";
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::string nowRFC3339() { return rfc3339(std::chrono::system_clock::now()); }

// Gives two lowercase hex digits for each byte, so randomHex(16) is 32 characters long. The route
// of the QR picture accepts only such digits, so session ids must keep this alphabet.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An empty result means the file could not be opened. A file of no bytes still has a digest of
    // 64 digits, so callers can tell the two apart.
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and puts the stream into a failed state, yet its
        // bytes count. That is why gcount decides and not the stream: 100000 bytes arrive as 65536
        // and then 34464.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The exact bytes that get signed. A verifier has to rebuild them byte for byte, the final line
// break included, so any change here invalidates signatures over the former text. checkUpdate
// passes the digest in lowercase.
std::string updateManifest(const std::string& version, const std::string& sha256Hex) {
    return "tq-invoice-update\nversion=" + version + "\nsha256=" + sha256Hex + "\n";
}

// Signs with an Ed25519 key in PEM form and returns base64. Every failure gives an empty string:
// an unreadable key, a key of another type or a failed signing call. The unique_ptrs free the
// OpenSSL objects on each of these ways out.
std::string signEd25519(const std::string& privateKeyPem, const std::string& message) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())),
                                                  BIO_free);
    if (!bio) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return {};
    unsigned char sig[64];
    size_t len = sizeof sig;
    // No digest is named because Ed25519 hashes the message itself; OpenSSL accepts it only with a
    // null digest and the one-shot EVP_DigestSign.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        return {};
    }
    // Base64 turns each started group of three bytes into four characters: 64 bytes give 4 * 22 =
    // 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, static_cast<int>(len));
    return out;
}

DevService::DevService(Options options) : opt(std::move(options)) {
    if (!opt.signingKey.empty()) {
        std::ifstream in(opt.signingKey, std::ios::binary);
        std::stringstream pem;
        pem << in.rdbuf();
        signingKeyPem = pem.str();
        // A trial signature shows at startup whether the key can be used. If not, the key is
        // dropped and the service still runs; later offers then carry an empty signature unless
        // their descriptor brings one.
        if (signEd25519(signingKeyPem, "").empty()) {
            std::cerr << "无法读取签名私钥，更新将不带签名: " << opt.signingKey << "\n";
            signingKeyPem.clear();
        }
    }
    std::error_code ec;
    fs::create_directories(fs::path(opt.dataDir) / "updates", ec);
    routes();
}

// A configured public address wins. Otherwise the port really bound is used, which after
// bindAnyPort() differs from the configured one, so addresses built before binding would name
// opt.port.
std::string DevService::baseURL() const {
    if (!opt.publicURL.empty()) return opt.publicURL;
    return "http://" + opt.host + ":" + std::to_string(boundPort ? boundPort : opt.port);
}

// Returns false at once when the port cannot be bound; otherwise it blocks in serve() until the
// server is stopped.
bool DevService::listen() {
    if (!server.bind_to_port(opt.host.c_str(), opt.port)) return false;
    boundPort = opt.port;
    serve();
    return true;
}

// Only binds and reports the port, or 0 on failure. Requests are answered once serve() runs, which
// blocks its thread.
int DevService::bindAnyPort() {
    boundPort = server.bind_to_any_port(opt.host.c_str());
    return boundPort > 0 ? boundPort : 0;
}

void DevService::serve() { server.listen_after_bind(); }
void DevService::stop() {
    {
        std::lock_guard lock(mu);
        // Cleared under the lock, so a request about to wait in refuseOrDelay cannot miss the
        // change. Without this step a held request could sit out its full minute while the server
        // is shutting down.
        opt.behaviour.hold = false;
    }
    released.notify_all();
    server.stop();
}

// Hands out a copy so the caller can use it without the lock. It takes mu itself, so code that
// already holds mu reads opt.behaviour directly.
Behaviour DevService::behaviour() {
    std::lock_guard lock(mu);
    return opt.behaviour;
}

bool DevService::refuseOrDelay(const httplib::Request& req, httplib::Response& res) {
    // Paths outside /api/ pass untouched. /dev/behaviour therefore still answers while the API is
    // held or refusing, which is how a hold is lifted.
    if (req.path.rfind("/api/", 0) != 0) return false;
    {
        std::unique_lock lock(mu);
        if (opt.behaviour.hold) {
            ++heldNow;
            // Waiting gives up mu, so other handlers go on working. The request continues when the
            // hold is lifted or after one minute, even if the hold is still set.
            released.wait_for(lock, std::chrono::minutes(1), [this] { return !opt.behaviour.hold; });
            --heldNow;
        }
    }
    // Read only after the hold, so a delay or refusal set while the request was waiting applies to
    // it too. The delay comes before the refusal: with both set, the client gets its error late.
    Behaviour b = behaviour();
    if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
    if (b.refuseStatus != 0) {
        refuse(res, b.refuseStatus, "服务暂时不可用，请稍后再试");
        return true;
    }
    return false;
}

void DevService::routes() {
    // Handled ends the request with the reply refuseOrDelay wrote; Unhandled lets it go on to the
    // routes below.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return refuseOrDelay(req, res) ? httplib::Server::HandlerResponse::Handled
                                       : httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cout << req.method << " " << req.path << " -> " << res.status << std::endl;
    });

    server.Post("/api/v1/wx/login/session", [this](const auto& q, auto& r) { createSession(q, r); });
    server.Get(R"(/api/v1/wx/login/session/([^/]+))", [this](const auto& q, auto& r) { pollSession(q, r); });
    server.Get("/api/v1/wx/login/entry", [this](const auto& q, auto& r) { entryPage(q, r); });
    server.Post("/api/v1/wx/login/entry/confirm", [this](const auto& q, auto& r) { entryConfirm(q, r); });
    server.Get(R"(/api/v1/wx/login/qr/([0-9a-f]+)\.png)", [this](const auto& q, auto& r) { qrPicture(q, r); });
    server.Post("/api/v1/wish/submit", [this](const auto& q, auto& r) { submitWish(q, r); });
    server.Post("/api/v1/client/update/check", [this](const auto& q, auto& r) { checkUpdate(q, r); });
    server.Get(R"(/downloads/([^/]+))", [this](const auto& q, auto& r) { download(q, r); });

    // Development controls: confirm or expire a session as a phone would, read what was received.
    server.Post(R"(/dev/sessions/([^/]+)/(confirm|expire))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        auto it = sessions.find(req.matches[1]);
        if (it == sessions.end()) return refuse(res, 404, "登录会话不存在");
        // Expiry is settled first, so a session past its time cannot be confirmed and gets the
        // 409. Asking to expire a confirmed session changes nothing, and the reply shows the
        // status it really has.
        expireIfDueLocked(it->second);
        if (req.matches[2] == "confirm") {
            if (!confirmLocked(it->second)) return refuse(res, 409, "登录会话已结束，无法确认");
        } else if (it->second.status == "pending") {
            it->second.status = "expired";
        }
        replyJSON(res, 200, ordered_json{{"sessionId", it->second.id}, {"status", it->second.status}});
    });
    server.Get("/dev/sessions", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        ordered_json list = ordered_json::array();
        for (auto& [id, s] : sessions) {
            expireIfDueLocked(s);
            list.push_back({{"sessionId", id}, {"deviceId", s.deviceID}, {"status", s.status}, {"polls", s.polls}});
        }
        replyJSON(res, 200, list);
    });
    server.Get("/dev/wishes", [this](const httplib::Request&, httplib::Response& res) {
        // The same lock covers the append in submitWish, so a record is not read half written.
        // Lines that do not parse are left out, and a file that does not exist yet gives an empty
        // list.
        std::lock_guard lock(mu);
        ordered_json list = ordered_json::array();
        std::ifstream in(fs::path(opt.dataDir) / "wishes.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            auto j = ordered_json::parse(line, nullptr, false);
            if (!j.is_discarded()) list.push_back(j);
        }
        replyJSON(res, 200, list);
    });
    server.Post("/dev/behaviour", [this](const auto& q, auto& r) { setBehaviour(q, r); });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
}

// No timer ends sessions. Each handler that reads or changes a status calls this first, with mu
// held, and a new one must do the same or it would show a lapsed session as pending. Confirmed
// sessions do not expire.
void DevService::expireIfDueLocked(Session& s) {
    if (s.status == "pending" && std::chrono::system_clock::now() >= s.expiresAt) s.status = "expired";
}

// Moves a pending session to confirmed and fills in its sign-in data; the caller holds mu.
// Confirming again succeeds and keeps the first token, while an expired session gives false.
bool DevService::confirmLocked(Session& s) {
    if (s.status == "confirmed") return true;
    if (s.status != "pending") return false;
    // The same device always signs in as the same pretend user; every sign-in gets a new token.
    std::string seed;
    {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_Digest(s.deviceID.data(), s.deviceID.size(), md, &len, EVP_sha256(), nullptr);
        static const char* hex = "0123456789abcdef";
        for (unsigned i = 0; i < 8; ++i) {
            seed += hex[md[i] >> 4];
            seed += hex[md[i] & 15];
        }
    }
    // Twelve hex digits are 48 bits, which fit the integer, and the remainder leaves at most eight
    // decimal digits. "00000000002a" is 42 and becomes "U00000042", nine characters in a buffer of
    // 16.
    unsigned long long number = std::stoull(seed.substr(0, 12), nullptr, 16) % 100000000ULL;
    char userNo[16];
    std::snprintf(userNo, sizeof userNo, "U%08llu", number);
    s.status = "confirmed";
    s.auth = {{"openId", "dev-openid-" + seed},
              {"userNo", userNo},
              {"nickname", opt.behaviour.nickname},
              {"accessToken", "dev-token-" + randomHex(24)},
              {"lastOnlineAt", nowRFC3339()}};
    return true;
}

void DevService::createSession(const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!parseObject(req, res, body)) return;
    std::string deviceID, productCode, error;
    if (!textMember(body, "deviceId", deviceID, error) || !textMember(body, "productCode", productCode, error)) {
        return refuse(res, 400, error);
    }
    // Trimming only serves the test for blank values. The text is stored as it was sent, and
    // pollSession compares it exactly, so a client must poll with the very same device id and
    // product code.
    if (trim(deviceID).empty()) return refuse(res, 400, "缺少设备标识");
    if (trim(productCode).empty()) return refuse(res, 400, "缺少产品代码");

    // Taken before the lock further down, because behaviour() locks mu itself. The lifetime is
    // fixed here, so a later change of sessionTtlSeconds affects new sessions only.
    Behaviour b = behaviour();
    Session s;
    s.id = randomHex(16);
    s.deviceID = deviceID;
    s.productCode = productCode;
    s.expiresAt = std::chrono::system_clock::now() + std::chrono::seconds(b.sessionTTLSeconds);
    // Either the address of a ready picture or the address of the confirmation page, which the
    // client would have to turn into a code itself.
    const std::string qr = b.qrImage ? baseURL() + "/api/v1/wx/login/qr/" + s.id + ".png"
                                     : baseURL() + "/api/v1/wx/login/entry?session=" + s.id;
    ordered_json reply{{"sessionId", s.id}, {"qrUrl", qr}, {"expireAt", rfc3339(s.expiresAt)}};
    {
        std::lock_guard lock(mu);
        // Stored before the reply is written, so the first poll with this id finds it.
        sessions[s.id] = s;
    }
    replyJSON(res, 200, reply);
}

void DevService::pollSession(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const std::string deviceID = req.get_param_value("deviceId");
    const std::string productCode = req.get_param_value("productCode");
    if (trim(deviceID).empty()) return refuse(res, 400, "缺少设备标识");
    if (trim(productCode).empty()) return refuse(res, 400, "缺少产品代码");

    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return refuse(res, 404, "登录会话不存在");
    Session& s = it->second;
    // A mismatch is refused before the poll is counted, so requests from another device do not
    // advance the automatic confirmation.
    if (s.deviceID != deviceID || s.productCode != productCode) return refuse(res, 403, "登录会话与设备不匹配");
    expireIfDueLocked(s);
    ++s.polls;
    // With autoConfirmAfter at 3, polls 1 and 2 answer pending and the third already answers
    // confirmed with its auth data. Zero turns this off. Expiry was settled above, so a lapsed
    // session is not confirmed here.
    if (s.status == "pending" && opt.behaviour.autoConfirmAfter > 0 && s.polls >= opt.behaviour.autoConfirmAfter) {
        confirmLocked(s);
    }
    ordered_json reply{{"status", s.status}};
    if (s.status == "confirmed") reply["auth"] = s.auth;
    replyJSON(res, 200, reply);
}

// Opening the page only shows the state; the confirmation itself needs the POST that its button
// sends to entryConfirm. The status is copied out under the lock and stays empty for an unknown
// id, which selects the first message.
void DevService::entryPage(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("session");
    std::string status;
    {
        std::lock_guard lock(mu);
        auto it = sessions.find(id);
        if (it != sessions.end()) {
            expireIfDueLocked(it->second);
            status = it->second.status;
        }
    }
    std::string body;
    if (status.empty()) {
        body = "<p>登录会话不存在。</p>";
    } else if (status == "pending") {
        // The id is hexadecimal (checked by the lookup), so it is safe inside the markup.
        body = "<p>开发服务：此页代替手机微信上的确认。</p>"
               "<form method=\"post\" action=\"/api/v1/wx/login/entry/confirm\">"
               "<input type=\"hidden\" name=\"session\" value=\"" + id + "\">"
               "<button id=\"confirm-login\" type=\"submit\">确认登录</button></form>";
    } else if (status == "confirmed") {
        body = "<p>已确认登录，可以回到应用。</p>";
    } else {
        body = "<p>二维码已过期。</p>";
    }
    res.set_content("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>确认登录</title></head><body>" +
                        body + "</body></html>",
                    "text/html; charset=utf-8");
}

void DevService::entryConfirm(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("session");
    bool ok = false;
    {
        std::lock_guard lock(mu);
        auto it = sessions.find(id);
        if (it != sessions.end()) {
            expireIfDueLocked(it->second);
            ok = confirmLocked(it->second);
        }
    }
    // Unknown and expired sessions share the 409 and one message. Pressing the button twice gives
    // 200 both times, because confirmLocked accepts a session that is already confirmed.
    res.status = ok ? 200 : 409;
    res.set_content(std::string("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>确认登录</title></head><body><p>") +
                        (ok ? "已确认登录，可以回到应用。" : "登录会话不存在或已过期。") + "</p></body></html>",
                    "text/html; charset=utf-8");
}

void DevService::qrPicture(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(mu);
        if (sessions.find(req.matches[1]) == sessions.end()) return refuse(res, 404, "登录会话不存在");
    }
    // Drawn after the lock is released, since the picture needs nothing but the id.
    res.set_content(qrLikePng(req.matches[1]), "image/png");
}

void DevService::submitWish(const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!parseObject(req, res, body)) return;
    std::string deviceID, productCode, feature, phone, error;
    if (!textMember(body, "deviceId", deviceID, error) || !textMember(body, "productCode", productCode, error) ||
        !textMember(body, "feature", feature, error) || !textMember(body, "phone", phone, error)) {
        return refuse(res, 400, error);
    }
    if (trim(deviceID).empty()) return refuse(res, 400, "缺少设备标识");
    if (trim(productCode).empty()) return refuse(res, 400, "缺少产品代码");
    // Trimmed before measuring, so blanks around the text do not help it reach ten characters, and
    // the trimmed form is what gets stored.
    feature = trim(feature);
    phone = trim(phone);
    if (codePoints(feature) < 10) return refuse(res, 400, "期望功能至少需要10个字");
    if (codePoints(feature) > 2000) return refuse(res, 400, "期望功能不能超过2000个字");
    if (codePoints(phone) > 32) return refuse(res, 400, "联系电话过长");

    ordered_json record{{"receivedAt", nowRFC3339()}, {"deviceId", deviceID}, {"productCode", productCode},
                        {"feature", feature}};
    // Recorded whenever the member was sent, so a blank or null phone is kept as an empty text,
    // while a request without it leaves no phone in the record.
    if (body.contains("phone")) record["phone"] = phone;
    {
        std::lock_guard lock(mu);
        std::ofstream out(fs::path(opt.dataDir) / "wishes.jsonl", std::ios::app);
        // dump() without indentation escapes line breaks inside the text, so each record stays on
        // one line, as /dev/wishes expects. If the file could not be opened, this write does
        // nothing and the check below answers 500.
        out << record.dump() << "\n";
        if (!out) return refuse(res, 500, "保存心愿失败");
    }
    replyJSON(res, 200, ordered_json{{"accepted", true}});
}

void DevService::checkUpdate(const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!parseObject(req, res, body)) return;
    std::string deviceID, productCode, current, platform, arch, channel, error;
    if (!textMember(body, "deviceId", deviceID, error) || !textMember(body, "productCode", productCode, error) ||
        !textMember(body, "currentVersion", current, error) || !textMember(body, "platform", platform, error) ||
        !textMember(body, "arch", arch, error) || !textMember(body, "channel", channel, error)) {
        return refuse(res, 400, error);
    }
    if (trim(deviceID).empty()) return refuse(res, 400, "缺少设备标识");
    if (trim(productCode).empty()) return refuse(res, 400, "缺少产品代码");
    if (trim(current).empty()) return refuse(res, 400, "缺少当前版本");
    if (trim(channel).empty()) channel = "stable";

    const fs::path dir = fs::path(opt.dataDir) / "updates";
    // Points into `releases`, which must therefore stay alive and unchanged until the reply is
    // built.
    const Release* best = nullptr;
    auto releases = readReleases(dir);
    for (const auto& r : releases) {
        // An empty platform or arch in a descriptor fits every client. The channel has to match,
        // and it defaults to "stable" on both sides.
        if (!r.platform.empty() && r.platform != platform) continue;
        if (!r.arch.empty() && r.arch != arch) continue;
        if (r.channel != channel) continue;
        // Only a strictly higher version takes over, so among equal versions the first one listed
        // stays.
        if (!best || compareVersions(r.version, best->version) > 0) best = &r;
    }
    // anyVersion counts only for the release that won above. With 26.6.9 running and 26.6.8 as the
    // best, the answer is no update unless that descriptor sets it, though latestVersion still
    // names 26.6.8.
    if (!best || (compareVersions(best->version, current) <= 0 && !best->anyVersion)) {
        ordered_json reply{{"hasUpdate", false},
                           {"latestVersion", best ? best->version : current},
                           {"forceUpdate", false},
                           {"changelog", ""},
                           {"downloadUrl", ""},
                           {"sha256", ""},
                           {"publishedAt", best ? best->publishedAt : ""},
                           {"message", "当前已是最新版本"},
                           {"signature", ""}};
        return replyJSON(res, 200, reply);
    }
    // A digest from the descriptor is passed on without reading the file, so a missing file then
    // shows only at the download. Without one the file is hashed for each check, and a file that
    // cannot be opened ends in the 500.
    std::string digest = best->sha256;
    if (digest.empty()) {
        digest = sha256Hex((dir / best->file).string());
        if (digest.empty()) return refuse(res, 500, "更新包文件缺失: " + best->file);
    }
    // Signed here as a release would have been signed beforehand: the version and the digest offered.
    std::string lowerDigest = digest;
    // Lowercase goes into the signed text only; the reply keeps the digest as the descriptor wrote
    // it. A verifier has to lowercase it before rebuilding the manifest.
    std::transform(lowerDigest.begin(), lowerDigest.end(), lowerDigest.begin(), ::tolower);
    const std::string signature =
        best->signature ? *best->signature : signEd25519(signingKeyPem, updateManifest(best->version, lowerDigest));
    ordered_json reply{{"hasUpdate", true},
                       {"latestVersion", best->version},
                       {"forceUpdate", best->force},
                       {"changelog", best->notes},
                       {"downloadUrl", baseURL() + "/downloads/" + best->file},
                       {"sha256", digest},
                       {"publishedAt", best->publishedAt},
                       {"message", best->message.empty() ? "发现新版本 " + best->version : best->message},
                       {"signature", signature}};
    replyJSON(res, 200, reply);
}

void DevService::download(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const fs::path dir = fs::path(opt.dataDir) / "updates";
    // Only files that a release names are served.
    bool offered = false;
    for (const auto& r : readReleases(dir)) offered = offered || r.file == name;
    std::error_code ec;
    const fs::path file = dir / name;
    const auto size = fs::file_size(file, ec);
    // The size is used only past this check, because file_size reports a missing file through ec.
    if (!offered || ec) return refuse(res, 404, "更新包不存在");
    // The provider below runs after this handler has returned, so the stream is shared with it and
    // closes when the provider is dropped.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Sends at most 256 KiB per call, and the server calls again with
                                 // the next offset: 600 KiB go out as 256, 256 and 88. Reading no
                                 // more than `length` avoids running past the end. If the file has
                                 // shrunk meanwhile, nothing is read and false breaks off the
                                 // transfer.
                                 std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                                 stream->seekg(static_cast<std::streamoff>(offset));
                                 stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 if (stream->gcount() <= 0) return false;
                                 sink.write(buf.data(), static_cast<size_t>(stream->gcount()));
                                 return true;
                             });
}

void DevService::setBehaviour(const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!parseObject(req, res, body)) return;
    std::unique_lock lock(mu);
    Behaviour& b = opt.behaviour;
    try {
        // Only members that are present change anything, so an empty object just reads the current
        // settings back. A value of the wrong type makes get() throw, which leads to the 400.
        if (body.contains("delayMs")) b.delayMs = body["delayMs"].get<int>();
        if (body.contains("hold")) b.hold = body["hold"].get<bool>();
        if (body.contains("refuseStatus")) b.refuseStatus = body["refuseStatus"].get<int>();
        if (body.contains("autoConfirmAfter")) b.autoConfirmAfter = body["autoConfirmAfter"].get<int>();
        if (body.contains("sessionTtlSeconds")) b.sessionTTLSeconds = body["sessionTtlSeconds"].get<int>();
        if (body.contains("qrImage")) b.qrImage = body["qrImage"].get<bool>();
        if (body.contains("nickname")) b.nickname = body["nickname"].get<std::string>();
    } catch (const std::exception&) {
        return refuse(res, 400, "行为设置的取值类型不正确");
    }
    // Built under the lock, so `held` counts the requests waiting at this moment. Lifting a hold
    // with two waiting still answers held 2, since they wake only afterwards.
    const ordered_json reply{{"delayMs", b.delayMs},
                             {"hold", b.hold},
                             {"held", heldNow},
                             {"refuseStatus", b.refuseStatus},
                             {"autoConfirmAfter", b.autoConfirmAfter},
                             {"sessionTtlSeconds", b.sessionTTLSeconds},
                             {"qrImage", b.qrImage},
                             {"nickname", b.nickname}};
    // Released before the notification, because each woken request needs mu to test the hold
    // again. Notifying without a change does no harm: the waiters see the hold still set and go
    // back to waiting.
    lock.unlock();
    released.notify_all();
    replyJSON(res, 200, reply);
}

}  // namespace tqdev
