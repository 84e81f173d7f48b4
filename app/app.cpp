/*
 * Publishes the shell pointer and the service client at start-up, restores or computes the window
 * geometry, and stores that geometry again at shutdown. Both pointers are set under readyMu;
 * client() and shell() hold back callers on other threads until then. An address override counts
 * only if it is set before startup builds its configuration.
 */
#include "app/app.h"

#include <cstdio>

#include "build_config.h"
#include "core/update/package_signature.h"

namespace tq {

ClientConfig buildClientConfig() {
    ClientConfig cfg;
    cfg.ProductCode = "fp";
    cfg.ServerURL = build::kServiceURL;
    cfg.ConfigDir = "tq_auth";
    cfg.CurrentVersion = build::kAppVersion;
    return cfg;
}

App::App() { updates.setTrustedKeys(splitKeyList(build::kUpdatePublicKeys)); }
App::~App() = default;

void App::overrideServiceURL(std::string url) {
    std::lock_guard lock(readyMu);
    serviceURLOverride = std::move(url);
}

void App::startup(ShellContext& shell) {
    {
        std::lock_guard lock(readyMu);
        ctx = &shell;
        ClientConfig cfg = buildClientConfig();
        if (serviceURLOverride) cfg.ServerURL = *serviceURLOverride;
        authClient = std::make_unique<APIClient>(std::move(cfg));
        // The client keeps this callback, which refers to the shell, so the shell must outlive any
        // use of it.
        authClient->setPdfAreaRenderer([&shell](std::string_view pdf, double scale, double right, double bottom) {
            return shell.renderPdfArea(pdf, scale, right, bottom);
        });
    }
    // Waiters are woken before the geometry is applied, so bound calls need not wait for the
    // window work.
    readyCv.notify_all();
    applyStartupGeometry(shell);
}

void App::applyStartupGeometry(ShellContext& shell) {
    Result<WindowLayout> saved = authClient->LoadWindowLayout();
    // A stored layout without a positive size counts as none, and the size is computed from the
    // screen instead.
    if (saved && saved->Width > 0 && saved->Height > 0) {
        shell.setWindowSize(saved->Width, saved->Height);
        shell.setWindowPosition(saved->X, saved->Y);
        return;
    }

    Result<std::vector<ScreenInfo>> screens = shell.screens();
    if (!screens || screens->empty()) return;
    const ScreenInfo* chosen = &screens->front();
    for (const ScreenInfo& s : *screens) {
        if (s.primary) {
            chosen = &s;
            break;
        }
    }
    // The page is designed at 1440 × 994: start at 80 % of the screen height with those proportions.
    const auto height = static_cast<int64_t>(static_cast<double>(chosen->height) * 0.8);
    // For a screen 1080 high, height is 864 and width is 1440 × 864 / 994, cut to 1251.
    const auto width = static_cast<int64_t>(1440.0 * static_cast<double>(height) / 994.0);
    shell.setWindowSize(width, height);
    shell.centreWindow();
}

void App::shutdown(ShellContext& shell) {
    updates.stopCountdown();  // the shell context goes away after this step

    WindowLayout layout;
    shell.windowSize(layout.Width, layout.Height);
    shell.windowPosition(layout.X, layout.Y);

    APIClient* c = nullptr;
    std::unique_ptr<APIClient> fallback;
    {
        std::lock_guard lock(readyMu);
        // Read directly, because client() would wait forever if startup never ran.
        c = authClient.get();
    }
    if (!c) {
        // Start-up never got as far as the client; the layout store needs only the configuration.
        fallback = std::make_unique<APIClient>(buildClientConfig());
        c = fallback.get();
    }
    if (Error e = c->SaveWindowLayout(layout)) {
        std::fprintf(stderr, "保存窗口布局失败: %s\n", e.message().c_str());
    }
}

APIClient& App::client() {
    std::unique_lock lock(readyMu);
    readyCv.wait(lock, [this] { return authClient != nullptr; });
    return *authClient;
}

ShellContext& App::shell() {
    std::unique_lock lock(readyMu);
    // Waiting for authClient is enough: startup sets ctx before it under the same lock.
    readyCv.wait(lock, [this] { return authClient != nullptr; });
    return *ctx;
}

}  // namespace tq
