// WeChat QR sign-in at the remote service: opening a login session and polling it.
#include <curl/curl.h>

#include "core/service/api_client.h"
#include "core/base/text_trim.h"
#include "core/base/text_util.h"

namespace tq {
namespace {

// Percent-encodes every byte outside the unreserved set, so "/" or "?" in a value stays inside its part.
std::string escapeComponent(const std::string& value) {
    // For an empty value the length is 0, which makes libcurl measure the text with strlen; that
    // also gives 0, so the result is an empty string.
    char* out = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    if (!out) return {};
    std::string s = out;
    // The buffer belongs to libcurl and must go back through curl_free, after its text has been
    // copied into s.
    curl_free(out);
    return s;
}

}  // namespace

Result<WechatLoginSession> APIClient::CreateWechatLoginSession(const std::string& deviceID) {
    nlohmann::ordered_json request;
    request["deviceId"] = deviceID;
    request["productCode"] = cfg.ProductCode;
    nlohmann::json reply;
    if (Error err = requestJSONWithContext("POST", "/api/v1/wx/login/session", &request, &reply)) return err;

    WechatLoginSession session;
    if (Error err = textutil::readTextMembers(reply, {{"sessionId", &session.SessionID},
                                                      {"qrUrl", &session.QRURL},
                                                      {"expireAt", &session.ExpireAt}})) {
        return wrap("解析响应失败", err);
    }
    // Trimming here serves only the emptiness test: an ID of blanks is refused, but the session
    // that is returned keeps the service's text untrimmed. ExpireAt may be empty without failing
    // the call.
    if (trimSpace(session.SessionID).empty() || trimSpace(session.QRURL).empty()) {
        return Error("登录会话创建失败: 返回数据不完整");
    }
    return session;
}

// An error is returned only when the request or the decoding fails. Pending, expired and
// unrecognised states are successful results with no sign-in recorded in them, so callers must
// look at the status. Only the confirmed branch fills newState.
Result<APIClient::LoginPollOutcome> APIClient::PollWechatLoginSession(const std::string& deviceID,
                                                                     const std::string& sessionID) {
    // With escaping, a session ID such as "a/b" is sent as "a%2Fb" and remains a single path
    // element, and an "&" in a device ID cannot begin another query parameter.
    std::string path = "/api/v1/wx/login/session/" + escapeComponent(sessionID) +
                       "?deviceId=" + escapeComponent(deviceID) + "&productCode=" + escapeComponent(cfg.ProductCode);
    nlohmann::json reply;
    if (Error err = requestJSONWithContext("GET", path, nullptr, &reply)) return err;

    std::string status;
    std::string reason;
    AuthPayload payload;
    Error decodeErr = textutil::readTextMembers(reply, {{"status", &status}, {"reason", &reason}});
    if (!decodeErr && reply.is_object()) {
        // "auth" is optional: without it the payload keeps its empty fields and the status word
        // alone decides the branch below.
        auto auth = reply.find("auth");
        if (auth != reply.end()) {
            decodeErr = textutil::readTextMembers(*auth, {{"openId", &payload.OpenID},
                                                          {"userNo", &payload.UserNo},
                                                          {"nickname", &payload.Nickname},
                                                          {"accessToken", &payload.AccessToken},
                                                          {"lastOnlineAt", &payload.LastOnlineAt}});
        }
    }
    if (decodeErr) return wrap("解析响应失败", decodeErr);

    LoginPollOutcome out;
    out.status.DeviceID = deviceID;
    // Trimming and lower-casing make " Confirmed " equal to "confirmed" in the comparisons below.
    const std::string word = toLowerASCII(trimSpace(status));
    // While pending, the outcome carries just the device ID, with no message and no new state set
    // here.
    if (word == "pending") return out;
    if (word == "expired") {
        out.status.Message = "二维码已过期，请重新获取";
        return out;
    }
    if (word == "confirmed") {
        AuthState st;
        st.DeviceID = deviceID;
        st.OpenID = payload.OpenID;
        st.UserNo = payload.UserNo;
        st.Nickname = payload.Nickname;
        st.AccessToken = payload.AccessToken;
        st.LastOnlineAt = payload.LastOnlineAt;
        // Must run before the status is filled: the status is copied from st, and LastVerifyAt has
        // not been assigned by the lines above.
        applyAuthPayload(st, payload, true);
        out.status.Authorized = true;
        out.status.LoggedIn = true;
        out.status.Nickname = st.Nickname;
        out.status.OpenID = st.OpenID;
        out.status.UserNo = st.UserNo;
        out.status.LastVerifyAt = st.LastVerifyAt;
        out.status.LastOnlineAt = st.LastOnlineAt;
        out.status.Message = "登录成功";
        // Moved last, because the status lines above still read st. The access token travels only
        // in newState and is not copied into the status.
        out.newState = std::move(st);
        return out;
    }
    // Any other word ends up here, an empty or missing one included. The service's own reason is
    // shown when it is not blank, otherwise a general message.
    std::string why = trimSpace(reason);
    out.status.Message = why.empty() ? "登录状态异常，请重试" : why;
    return out;
}

}  // namespace tq
