#pragma once
#include <QWebEngineUrlSchemeHandler>

namespace tq {

// The page is served from the embedded resources under app://local/.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "local";
inline constexpr const char* kPageUrl = "app://local/index.html";

// Must run before the QApplication is created.
void registerAppScheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// True for addresses of the page's own origin.
bool isAppOrigin(const class QUrl& url);

}  // namespace tq
