// The sign-in state file auth_state.json: path, load-or-create with repair, save, device identifiers and the
// copy of a confirmed sign-in into the state.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <openssl/rand.h>

#include "core/service/api_client.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"
#include "core/base/text_trim.h"
#include "core/account/token_protection.h"

namespace tq {
namespace {

constexpr const char* kStateFileName = "auth_state.json";

// The keys of the file, in the order they are written.
struct StateKey {
    const char* key;
    std::string AuthState::*field;
};
constexpr StateKey kStateKeys[] = {
    {"deviceId", &AuthState::DeviceID},
    {"openId", &AuthState::OpenID},
    {"userNo", &AuthState::UserNo},
    {"nickname", &AuthState::Nickname},
    {"accessToken", &AuthState::AccessToken},
    {"lastSeenPublishedAt", &AuthState::LastSeenPublishedAt},
    {"lastVerifyAt", &AuthState::LastVerifyAt},
    {"lastOnlineAt", &AuthState::LastOnlineAt},
};

// Decodes the file's content; nothing when it is corrupt (not JSON, not an object, or a known key holding
// something other than text). Null counts as an unset field.
std::optional<AuthState> decodeState(const std::string& content) {
    auto j = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    AuthState st;
    for (const auto& k : kStateKeys) {
        auto it = j.find(k.key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        st.*k.field = it->get<std::string>();
    }
    return st;
}

std::string folderOf(const std::string& path) {
    return utf8Path(fsPath(path).parent_path());
}

std::string nowRFC3339Local() {
    const LocalTime now = localTimeNow();
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &now.tm);
    std::string out = buf;
    long off = now.utcOffsetSeconds;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

}  // namespace

Result<std::string> APIClient::AuthStatePath() {
    auto dir = configDirPath("创建授权目录失败");
    if (!dir) return dir.error();
    return utf8Path(fsPath(*dir) / kStateFileName);
}

std::string APIClient::randomDeviceID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return "device-" + std::to_string(ns);
    }
    static const char* hex = "0123456789abcdef";
    std::string id = "device-";
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0x0F];
    }
    return id;
}

void APIClient::applyAuthPayload(AuthState& state, const AuthPayload& payload, bool onlineNowWhenMissing) {
    const std::string now = nowRFC3339Local();
    state.OpenID = trimSpace(payload.OpenID);
    state.UserNo = trimSpace(payload.UserNo);
    state.Nickname = trimSpace(payload.Nickname);
    state.AccessToken = trimSpace(payload.AccessToken);
    state.LastVerifyAt = now;
    std::string online = trimSpace(payload.LastOnlineAt);
    if (!online.empty()) {
        state.LastOnlineAt = online;
    } else if (onlineNowWhenMissing) {
        state.LastOnlineAt = now;
    }
}

Result<AuthState> APIClient::loadOrCreateAuthState() {
    std::lock_guard lock(authStateMu);
    auto path = AuthStatePath();
    if (!path) return path.error();

    Result<PathKind> kind = pathKind(*path);
    if (kind && *kind == PathKind::Missing) {
        AuthState fresh;
        fresh.DeviceID = randomDeviceID();
        if (Error err = saveAuthState(fresh)) return err;
        return fresh;
    }
    auto content = readWholeFile(*path);
    if (!content) return wrap("读取授权文件失败", content.error());

    AuthState state;
    if (!trimSpace(*content).empty()) {
        auto decoded = decodeState(*content);
        if (!decoded) {
            // Keep the damaged content for inspection, then start afresh (signed out, new device id).
            (void)replaceWholeFile(*path + ".bak", *content, 0644);
            AuthState fresh;
            fresh.DeviceID = randomDeviceID();
            if (Error err = saveAuthState(fresh)) return wrap("重建授权文件失败", err);
            return fresh;
        }
        state = std::move(*decoded);
    }

    bool rewrite = false;
    if (!state.AccessToken.empty()) {
        StoredToken stored = unprotectAccessToken(folderOf(*path), state.AccessToken);
        switch (stored.kind) {
            case StoredToken::Protected:
                state.AccessToken = std::move(stored.token);
                break;
            case StoredToken::Clear:
                // Written in the clear by an older version: keep it as the token and protect it on disk now.
                rewrite = true;
                break;
            case StoredToken::Lost:
                // Its key is gone: the token can never be sent again, so the user is signed out for good.
                state.clearSignIn();
                rewrite = true;
                break;
        }
    }
    if (trimSpace(state.DeviceID).empty()) {
        state.DeviceID = randomDeviceID();
        if (Error err = saveAuthState(state)) return err;
        rewrite = false;
    }
    if (rewrite) (void)saveAuthState(state);  // a later save will try again
    return state;
}

Error APIClient::saveAuthState(const AuthState& state) {
    std::lock_guard lock(authStateMu);
    auto path = AuthStatePath();
    if (!path) return path.error();

    std::string storedToken;
    if (!state.AccessToken.empty()) {
        auto protectedToken = protectAccessToken(folderOf(*path), state.AccessToken);
        if (!protectedToken) return wrap("保护访问令牌失败", protectedToken.error());
        storedToken = std::move(*protectedToken);
    }

    std::string bytes;
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& k : kStateKeys) {
            j[k.key] = k.field == &AuthState::AccessToken ? storedToken : state.*k.field;
        }
        bytes = j.dump(2);
    } catch (const std::exception& e) {
        return wrap("序列化授权状态失败", e.what());
    }
    return replaceWholeFile(*path, bytes, 0644);
}

}  // namespace tq
