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
void to_json(nlohmann::json& j, const WechatLoginSession& s);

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
void to_json(nlohmann::json& j, const AuthStatus& s);

struct UpdateCheckResult {
    bool HasUpdate = false;
    std::string LatestVersion;
    bool ForceUpdate = false;
    std::string Changelog;
    std::string DownloadURL;
    std::string SHA256;
    std::string PublishedAt;
    std::string Message;
};
void to_json(nlohmann::json& j, const UpdateCheckResult& r);

// The package offered by the last update check; kept in memory only.
struct updateInfo {
    std::string DownloadURL;
    std::string SHA256;  // lower-case hexadecimal
    std::string Version;
};

}  // namespace tq
