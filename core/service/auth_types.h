#pragma once
// Records of the sign-in state, the sign-in exchange, the update check and the remembered update package.
#include <string>

#include <nlohmann/json.hpp>

namespace tq {

// Content of auth_state.json. AccessToken holds the clear token in memory only; the file holds it protected.
struct AuthState {
    std::string DeviceID;
    std::string OpenID;
    std::string UserNo;
    std::string Nickname;
    std::string AccessToken;
    std::string LastSeenPublishedAt;
    std::string LastVerifyAt;
    std::string LastOnlineAt;

    // Signed out: the user and the token go, the device and the last seen release stay.
    void clearSignIn() {
        OpenID.clear();
        UserNo.clear();
        Nickname.clear();
        AccessToken.clear();
        LastVerifyAt.clear();
        LastOnlineAt.clear();
    }
};

// The user data of a confirmed sign-in, as the service sends it.
struct AuthPayload {
    std::string OpenID;
    std::string UserNo;
    std::string Nickname;
    std::string AccessToken;
    std::string LastOnlineAt;
};

struct WechatLoginSession {
    std::string SessionID;
    std::string QRURL;
    std::string ExpireAt;
};
// The JSON forms below list their keys in the order the page receives them (with ordered_json).
template <class Json>
void to_json(Json& j, const WechatLoginSession& s) {
    j = Json{{"sessionId", s.SessionID}, {"qrUrl", s.QRURL}, {"expireAt", s.ExpireAt}};
}

// The sign-in status handed to the page. Never carries the access token.
struct AuthStatus {
    bool Authorized = false;
    bool LoggedIn = false;
    std::string DeviceID;
    std::string Nickname;
    std::string OpenID;
    std::string UserNo;
    std::string LastVerifyAt;
    std::string LastOnlineAt;
    std::string Message;
};
template <class Json>
void to_json(Json& j, const AuthStatus& s) {
    j = Json{{"authorized", s.Authorized},     {"loggedIn", s.LoggedIn},         {"deviceId", s.DeviceID},
             {"nickname", s.Nickname},         {"openId", s.OpenID},             {"userNo", s.UserNo},
             {"lastVerifyAt", s.LastVerifyAt}, {"lastOnlineAt", s.LastOnlineAt}, {"message", s.Message}};
}

struct UpdateCheckResult {
    bool HasUpdate = false;
    std::string LatestVersion;
    bool ForceUpdate = false;
    std::string Changelog;
    std::string DownloadURL;
    std::string SHA256;
    std::string PublishedAt;
    std::string Message;
    std::string Signature;  // `signature`: base64 Ed25519 signature of the package's manifest; the host's alone
};
// The page gets the eight keys of the offer; the signature stays with the host.
template <class Json>
void to_json(Json& j, const UpdateCheckResult& r) {
    j = Json{{"hasUpdate", r.HasUpdate},     {"latestVersion", r.LatestVersion},
             {"forceUpdate", r.ForceUpdate}, {"changelog", r.Changelog},
             {"downloadUrl", r.DownloadURL}, {"sha256", r.SHA256},
             {"publishedAt", r.PublishedAt}, {"message", r.Message}};
}

// The package offered by the last update check; kept in memory only.
struct updateInfo {
    std::string DownloadURL;
    std::string SHA256;  // lower-case hexadecimal
    std::string Version;
    std::string Signature;  // base64, as offered
    bool ForceUpdate = false;
};

}  // namespace tq
