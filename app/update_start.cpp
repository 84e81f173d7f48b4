// Starting an update: only the package the last check offered, fetched and checked by core/update
// (digest, version, signature), its progress passed on as the page's events; then the hand-off to a
// process of its own, and the restart countdown.
#include <filesystem>
#include <string>

#include <curl/curl.h>

#include "app/app.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"
#include "core/base/text_trim.h"
#include "core/update/package_download.h"
#include "core/update/powershell.h"

namespace tq {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An absolute URL or an absolute path, as a request line would carry it.
bool isRequestAddress(const std::string& address) {
    // Control characters are turned away before curl parses the address. The address must not be
    // empty, because front() is read next; StartAppUpdate checks that first.
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    if (address.front() == '/') return true;
    // curl accepts schemes it cannot transfer here, and spaces too, but a plain word without a
    // scheme fails. A null handle, when memory runs out, counts as a refusal.
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    return url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                               CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK;
}

nlohmann::json progressEvent(std::string_view phase, int percentage, std::string_view message) {
    return nlohmann::json{{"phase", phase}, {"percentage", percentage}, {"message", message}};
}

}  // namespace

// The claim comes first, so a second call during an update is turned back without touching the
// running one's claim. After that, failures leave through refuse, which gives the claim back; a
// plain return would lock out later updates. The download runs inside this call, which returns
// once the script is launched.
Error App::StartAppUpdate(const std::string& downloadURL) {
    if (!updates.claim()) return Error("已有更新正在进行，请等待其完成");
    auto refuse = [this](Error e) {
        updates.release();
        return e;
    };

    const std::string address = trimSpace(downloadURL);
    if (address.empty()) return refuse(Error("下载地址不能为空"));
    if (!isRequestAddress(address)) return refuse(Error("下载地址格式不正确"));
    // The address just picks the offer; digest, signature and version come from what the client
    // returns for it.
    Result<updateInfo> pending = client().GetPendingUpdateByURL(address);
    if (!pending) return refuse(pending.error());
    if (trimSpace(pending->SHA256).empty()) return refuse(Error("更新包校验信息缺失，请重新检查更新"));

    ShellContext& sh = shell();
    if (Error err = installWindowsUpdate(address, *pending)) {
        sh.emitEvent("app:update:failed", {{"message", err.message()}});
        return refuse(err);
    }

    // Handed off: this update keeps its claim until the application has quit.
    sh.emitEvent("app:update:progress", progressEvent("complete", 98, "安装程序已启动，正在准备重启应用"));
    sh.emitEvent("app:update:completed", {{"message", "安装程序已启动，应用将在 3 秒后自动重启"}});
    // Capturing sh by reference binds to the shell itself, not to this method's local name, so the
    // callback may run after the return as long as App and shell live. A wait that returns false
    // ends the countdown without quitting.
    updates.startCountdown([this, &sh] {
        for (int n = 3; n >= 1; --n) {
            sh.emitEvent("app:update:progress",
                         progressEvent("complete", 98, "安装程序已启动，应用将在 " + std::to_string(n) + " 秒后自动重启"));
            if (!updates.wait(1000ms)) return;
        }
        sh.emitEvent("app:update:progress", progressEvent("complete", 100, "正在重启应用"));
        sh.quit();
    });
    return Error();
}

Error App::installWindowsUpdate(const std::string& downloadURL, const updateInfo& pending) {
    ShellContext& sh = shell();
    UpdateDownload offer;
    offer.url = downloadURL;
    offer.sha256 = pending.SHA256;
    offer.signature = pending.Signature;
    offer.version = pending.Version;
    offer.forced = pending.ForceUpdate;
    offer.runningVersion = client().config().CurrentVersion;
    offer.publicKeys = updates.trustedKeys();
    Result<UpdatePackage> package =
        downloadUpdatePackage(offer, updates, [&sh](std::string_view phase, int percentage, const std::string& message) {
            sh.emitEvent("app:update:progress", progressEvent(phase, percentage, message));
        });
    if (!package) return package.error();
    sh.emitEvent("app:update:progress", progressEvent("install", 88, "正在准备重启并安装"));
    if (Error err = launchWindowsUpdateScript(package->Dir, package->File)) {
        // After a successful launch the folder must stay, since the script's log path lies in it.
        // When the launch fails it is removed, and an error from the removal is dropped so that
        // the caller sees the launch error.
        std::error_code ec;
        fs::remove_all(fsPath(package->Dir), ec);
        return err;
    }
    return Error();
}

Error App::launchWindowsUpdateScript(const std::string& tempDir, const std::string& filePath) {
    Result<std::string> exe = runningExecutablePath();
    if (!exe) return wrap("获取程序路径失败", exe.error());
    std::error_code ec;
    // The script runs in another process, so it gets a full path that does not depend on that
    // process's working directory.
    const fs::path target = fs::absolute(fsPath(*exe), ec).lexically_normal();
    if (ec) return wrap("解析程序路径失败", ec.message());

    UpdateHandOff h;
    h.source = filePath;
    h.target = utf8Path(target);
    h.workDir = utf8Path(target.parent_path());
    h.logFile = utf8Path(fsPath(tempDir) / "update.log");
    h.processID = currentProcessID();

    // The paths land inside single-quoted PowerShell strings, where an apostrophe would end the
    // string early, so each one is escaped first.
    const std::string script =
        fillPowerShellUpdateScript(escapePowerShellSingleQuoted(h.source), escapePowerShellSingleQuoted(h.target),
                                   escapePowerShellSingleQuoted(h.workDir), escapePowerShellSingleQuoted(h.logFile),
                                   h.processID);
    h.program = "powershell.exe";
    h.arguments = powerShellUpdateArguments(encodePowerShellCommand(script));

    if (Error err = updates.launcher().launch(h)) return wrap("启动更新脚本失败", err);
    return Error();
}

}  // namespace tq
