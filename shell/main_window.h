/*
 * A window that holds one web view and keeps dropped files away from it. The event filter watches
 * the view and its focus proxy, turns dropped local files into cleaned absolute paths and passes
 * them to the bridge.
 */
#pragma once
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

namespace tq {

class HostBridge;

// Keeps the view on the page's own origin: no navigation elsewhere, no new windows.
class WorkspacePage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    // Null refuses the request, so a page asking for a new window gets none.
    QWebEnginePage* createWindow(WebWindowType type) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(QWebEngineProfile* profile, QWidget* parent = nullptr);

    QWebEngineView* view() const { return view_; }
    WorkspacePage* page() const { return page_; }
    void setBridge(HostBridge* bridge) { bridge_ = bridge; }
    // Qt hides a window whose flags change, so a real change shows it again.
    void setAlwaysOnTop(bool on);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchFocusProxy();

    QWebEngineView* view_ = nullptr;
    WorkspacePage* page_ = nullptr;
    HostBridge* bridge_ = nullptr;
    QObject* watchedProxy_ = nullptr;
};

}  // namespace tq
