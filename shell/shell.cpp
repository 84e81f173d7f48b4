#include "shell/shell.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/bound_methods.h"
#include "build_config.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/qt_shell_context.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"

namespace tq {

Error runShell(int& argc, char** argv, App& app, ShellOptions options) {
    registerAppScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The page asks for a full collection when the user clears the list: what the engine holds
    // for the released files and sheets (blob data, images) goes only when their wrappers are
    // collected, and nothing else would prompt a collection while the window sits idle.
    QByteArray engineFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!engineFlags.contains("--js-flags")) {
        engineFlags.append(engineFlags.isEmpty() ? "" : " ").append("--js-flags=--expose-gc");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", engineFlags);
    }
    QApplication qtApp(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tq-invoice"));
    QCoreApplication::setOrganizationName(QStringLiteral("Tessavo"));

    if (options.onApplicationCreated) options.onApplicationCreated();
    // A window already open for this user takes the files instead; the engine is never started then.
    std::unique_ptr<InstanceServer> instance;
    if (!options.instanceName.isEmpty()) {
        Result<std::unique_ptr<InstanceServer>> claimed = handOffOrListen(options.instanceName, options.openPaths);
        if (!claimed) return claimed.error();
        if (!*claimed) return Error();
        instance = std::move(*claimed);
    }
    if (!QFile::exists(QStringLiteral(":/web/index.html"))) return Error("页面资源缺失");
    if (!options.dialogs) options.dialogs = makeNativeDialogs();
    if (!options.printer) options.printer = makeNativePrinter();
    if (!options.screens) options.screens = makeNativeScreens();

    QString storage = options.webStoragePath;
    if (storage.isEmpty())
        storage = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/webview");
    auto* profile = new QWebEngineProfile(QStringLiteral("tq-invoice"), &qtApp);
    profile->setPersistentStoragePath(storage);
    profile->setCachePath(storage + QStringLiteral("/cache"));
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->installUrlSchemeHandler(
        kAppScheme,
        new AppSchemeHandler([&app](const std::string& id) { return app.client().ReadInvoiceFile(id); }, profile));

    auto* window = new MainWindow(profile);
    window->setWindowTitle(QStringLiteral("Tessavo发票打印助手 ") + QString::fromUtf8(build::kAppVersion));
    window->setMinimumSize(800, 600);
    window->resize(1024, 768);

    auto* bridge = new HostBridge(window->page(), window);
    bridge->addObject("App", boundMethods(app));
    for (auto& [name, methods] : options.extraObjects) bridge->addObject(name, std::move(methods));
    window->setBridge(bridge);
    QObject::connect(bridge, &HostBridge::alwaysOnTopRequested, window, &MainWindow::setAlwaysOnTop);

    auto* channel = new QWebChannel(window->page());
    channel->registerObject(QStringLiteral("hostBridge"), bridge);
    window->page()->setWebChannel(channel);

    QWebEngineScript client;
    client.setName(QStringLiteral("tq-host-bridge"));
    client.setInjectionPoint(QWebEngineScript::DocumentCreation);
    client.setWorldId(QWebEngineScript::MainWorld);
    client.setRunsOnSubFrames(false);
    client.setSourceCode(bridgeClientScript(bridge->methodNames()));
    window->page()->scripts().insert(client);

    QtShellContext ctx(window, bridge, options);
    if (!options.openPaths.isEmpty()) bridge->deliverFileDrop(0, 0, options.openPaths);
    if (instance) {
        QObject::connect(instance.get(), &InstanceServer::openRequested, window, [window, bridge](const QStringList& paths) {
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            window->show();
            window->raise();
            window->activateWindow();
            if (!paths.isEmpty()) bridge->deliverFileDrop(0, 0, paths);
        });
    }
    if (options.onWindowCreated) options.onWindowCreated(window, window->view());

    // Centred at the default size before the start-up step decides the geometry.
    window->show();
    ctx.centreWindow();
    window->page()->load(QUrl(QString::fromUtf8(kPageUrl)));

    // The start-up step runs beside the page load; bound calls wait inside App until its client exists.
    std::thread startupTask([&app, &ctx, &options] {
        app.startup(ctx);
        if (options.windowSizeAfterStartup)
            ctx.setWindowSize(options.windowSizeAfterStartup->first, options.windowSizeAfterStartup->second);
    });

    qtApp.exec();
    ctx.markClosing();
    startupTask.join();

    // The window still exists (hidden), so the geometry is the one the user left.
    app.shutdown(ctx);

    if (!bridge->waitForCalls(3000)) {
        // A call still waits on the network or a download; it has no page left to answer.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    delete window;
    return Error();
}

}  // namespace tq
