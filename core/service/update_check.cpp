// Asking the service for a newer version, and the package the last check offered.
#include "core/service/api_client.h"
#include "core/base/text_trim.h"
#include "core/base/text_util.h"

namespace tq {

Result<UpdateCheckResult> APIClient::CheckAppUpdate(const std::string& deviceID, const std::string& platform,
                                                    const std::string& arch) {
    nlohmann::ordered_json request;
    request["deviceId"] = deviceID;
    request["productCode"] = cfg.ProductCode;
    request["currentVersion"] = cfg.CurrentVersion;
    // The channel and the empty lastSeenPublishedAt are fixed here; the caller supplies only the
    // device, platform and architecture.
    request["lastSeenPublishedAt"] = "";
    request["platform"] = platform;
    request["arch"] = arch;
    request["channel"] = "stable";
    nlohmann::json reply;
    if (Error err = requestJSONWithContext("POST", "/api/v1/client/update/check", &request, &reply)) return err;

    UpdateCheckResult r;
    Error decodeErr = textutil::readTextMembers(reply, {{"latestVersion", &r.LatestVersion},
                                                        {"changelog", &r.Changelog},
                                                        {"downloadUrl", &r.DownloadURL},
                                                        {"sha256", &r.SHA256},
                                                        {"publishedAt", &r.PublishedAt},
                                                        {"message", &r.Message},
                                                        {"signature", &r.Signature}});
    // The reads form a chain: once one fails the later ones are skipped, so decodeErr still holds
    // the first failure when it is wrapped.
    if (!decodeErr) decodeErr = textutil::readBoolMember(reply, "hasUpdate", r.HasUpdate);
    if (!decodeErr) decodeErr = textutil::readBoolMember(reply, "forceUpdate", r.ForceUpdate);
    if (decodeErr) return wrap("解析响应失败", decodeErr);

    // Only the seven text fields are trimmed, in place through their pointers.
    for (std::string* s :
         {&r.LatestVersion, &r.Changelog, &r.DownloadURL, &r.SHA256, &r.PublishedAt, &r.Message, &r.Signature}) {
        *s = trimSpace(*s);
    }
    return r;
}

// Replaces the remembered offer as a whole. A result without an update leaves next null, so an
// earlier offer is forgotten and GetPendingUpdateByURL then answers that it has expired.
void APIClient::RememberPendingUpdate(const UpdateCheckResult& result) {
    std::shared_ptr<const updateInfo> next;
    if (result.HasUpdate) {
        // Built before the lock is taken, so the mutex guards just the pointer swap. The digest is
        // lower-cased here, so "AB12" is remembered as "ab12".
        next = std::make_shared<const updateInfo>(
            updateInfo{trimSpace(result.DownloadURL), toLowerASCII(trimSpace(result.SHA256)),
                       trimSpace(result.LatestVersion), trimSpace(result.Signature), result.ForceUpdate});
    }
    std::lock_guard lock(pendingUpdateMu);
    pendingUpdate = std::move(next);
}

Result<updateInfo> APIClient::GetPendingUpdateByURL(const std::string& downloadURL) {
    std::lock_guard lock(pendingUpdateMu);
    if (!pendingUpdate) return Error("更新信息已过期，请重新检查更新");
    // The remembered address is trimmed but the caller's is not: an argument with a blank at
    // either end never matches.
    if (trimSpace(pendingUpdate->DownloadURL) != downloadURL) return Error("更新信息已变更，请重新检查更新");
    // The copy is made while the lock is still held, so a concurrent RememberPendingUpdate cannot
    // replace the offer halfway through, and the caller's copy is unaffected by later checks.
    return *pendingUpdate;
}

}  // namespace tq
