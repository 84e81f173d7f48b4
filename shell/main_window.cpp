#include "shell/main_window.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPalette>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <cstdio>

#include "shell/bridge.h"
#include "shell/scheme.h"

namespace tq {

bool WorkspacePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return isAppOrigin(url);
}

void WorkspacePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                             const QString&) {
    // The page's diagnostic lines ("[二维码识别失败] ...") go to standard error only when asked for.
    static const bool echo = qEnvironmentVariableIsSet("TQ_ECHO_CONSOLE");
    if (echo) std::fprintf(stderr, "[page] %s\n", message.toUtf8().constData());
}

MainWindow::MainWindow(QWebEngineProfile* profile, QWidget* parent) : QWidget(parent) {
    const QColor background(0xE8, 0xEF, 0xFD);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, background);
    setPalette(pal);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(this);
    page_ = new WorkspacePage(profile, view_);
    page_->setBackgroundColor(background);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(view_);

    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
#endif

    setAcceptDrops(true);
    view_->installEventFilter(this);
    watchFocusProxy();
}

void MainWindow::watchFocusProxy() {
    // The view's focus proxy (its render widget) receives the drag events; it is created late and can
    // be replaced, so follow it.
    QWidget* proxy = view_->focusProxy();
    if (proxy && proxy != watchedProxy_) {
        if (watchedProxy_) watchedProxy_->removeEventFilter(this);
        proxy->installEventFilter(this);
        watchedProxy_ = proxy;
    }
}

void MainWindow::setAlwaysOnTop(bool on) {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() != QEvent::Drop) {
        watchFocusProxy();
        return false;
    }
    // Drops reach the render widget, or the view itself on some platforms.
    if ((watched == watchedProxy_ || watched == view_) && event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        const QMimeData* mime = drop->mimeData();
        if (!mime || !mime->hasUrls()) return false;
        QStringList paths;
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) paths << QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
        drop->acceptProposedAction();
        // The web view never sees the drop, so it never opens the file; tell it the drag has left so
        // the page's drag bookkeeping ends.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(watched, &leave);
        if (bridge_ && !paths.isEmpty()) {
            const QPoint at = drop->position().toPoint();
            bridge_->deliverFileDrop(at.x(), at.y(), paths);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tq
