// The page's calls that reach the remote service or the sign-in state: sign-in status, WeChat sign-in,
// sign-out, the login QR picture, feature wishes and the update check.
#include "app/app.h"
#include "core/base/text_trim.h"
#include "core/base/text_util.h"

namespace tq {

namespace {

// What the update check reports as this build's platform, so that the service offers a matching package.
const char* buildPlatform() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

const char* buildArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "amd64";
#endif
}

}  // namespace

Result<AuthStatus> App::GetAuthStatus() {
    auto state = client().loadOrCreateAuthState();
    if (!state) return wrap("读取授权状态失败", state.error());
    AuthStatus st;
    st.DeviceID = state->DeviceID;
    if (trimSpace(state->AccessToken).empty()) {
        st.Message = "请先扫码登录";
        return st;
    }
    st.Authorized = true;
    st.LoggedIn = true;
    st.Nickname = state->Nickname;
    st.OpenID = state->OpenID;
    st.UserNo = state->UserNo;
    st.LastVerifyAt = state->LastVerifyAt;
    st.LastOnlineAt = state->LastOnlineAt;
    st.Message = "已完成授权";
    return st;
}

Result<WechatLoginSession> App::CreateWechatLoginSession() {
    APIClient& c = client();
    auto state = c.loadOrCreateAuthState();
    if (!state) return wrap("读取授权状态失败", state.error());
    return c.CreateWechatLoginSession(state->DeviceID);
}

Result<AuthStatus> App::PollWechatLoginSession(const std::string& sessionID) {
    const std::string id = trimSpace(sessionID);
    if (id.empty()) return Error("登录会话ID不能为空");
    APIClient& c = client();
    auto state = c.loadOrCreateAuthState();
    if (!state) return wrap("读取授权状态失败", state.error());
    auto polled = c.PollWechatLoginSession(state->DeviceID, id);
    if (!polled) return polled.error();
    if (polled->newState) {
        // The confirmed sign-in replaces the stored state as a whole.
        if (Error err = c.saveAuthState(*polled->newState)) return wrap("保存授权状态失败", err);
    }
    return polled->status;
}

Error App::LogoutAuth() {
    APIClient& c = client();
    std::lock_guard lock(c.authStateMu);  // load, change and save as one step
    auto state = c.loadOrCreateAuthState();
    if (!state) return wrap("读取授权状态失败", state.error());
    state->clearSignIn();
    return c.saveAuthState(*state);
}

Result<std::string> App::FetchRemoteImageDataURL(const std::string& url) {
    return client().FetchRemoteImageDataURL(url);
}

Error App::SubmitWish(const std::string& feature, const std::string& phone) {
    const std::string wish = trimSpace(feature);
    if (textutil::codePointCount(wish) < 10) return Error("期望功能至少需要10个字");
    APIClient& c = client();
    auto state = c.loadOrCreateAuthState();
    if (!state) return wrap("读取设备信息失败", state.error());
    return c.SubmitWish(state->DeviceID, wish, trimSpace(phone));
}

Result<UpdateCheckResult> App::CheckAppUpdate() {
    APIClient& c = client();
    auto state = c.loadOrCreateAuthState();
    if (!state) return state.error();
    auto result = c.CheckAppUpdate(state->DeviceID, buildPlatform(), buildArch());
    if (!result) return result.error();
    if (!trimSpace(result->PublishedAt).empty()) {
        // The service took a while to answer; a sign-in or sign-out may have been saved meanwhile. Only
        // this field is changed, on the state as it is now.
        std::lock_guard lock(c.authStateMu);
        auto current = c.loadOrCreateAuthState();
        if (!current) return wrap("保存授权状态失败", current.error());
        current->LastSeenPublishedAt = result->PublishedAt;
        if (Error err = c.saveAuthState(*current)) return wrap("保存授权状态失败", err);
    }
    c.RememberPendingUpdate(*result);
    return result;
}

}  // namespace tq
