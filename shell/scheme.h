#pragma once
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <string>

#include "core/service/api_client.h"

namespace tq {

// The page is served from the embedded resources under app://local/, the invoice files the host
// handed to the page under app://local/invoice-files/<file id>, and their pages drawn for the
// preview under app://local/page-images/.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "local";
inline constexpr const char* kPageUrl = "app://local/index.html";

// Must run before the QApplication is created.
void registerAppScheme();

inline constexpr const char* kInvoiceFilesPath = "/invoice-files/";
// A page of such a file drawn for the preview: app://local/page-images/<file id>/<page>/<longest edge>.
inline constexpr const char* kPageImagesPath = "/page-images/";
// The answer's type when an invoice file cannot be served; its body is the reason, in UTF-8.
inline constexpr const char* kFileFailureType = "application/x-tq-failure";

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    // Reads an invoice file by its id (off the UI thread).
    using InvoiceFileReader = std::function<Result<InvoiceFileContent>(const std::string& id)>;
    AppSchemeHandler(InvoiceFileReader readInvoiceFile, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    void serveInvoiceFile(QWebEngineUrlRequestJob* job, const QString& id);
    void servePageImage(QWebEngineUrlRequestJob* job, const QString& rest);
    InvoiceFileReader readInvoiceFile_;
};

// True for addresses of the page's own origin.
bool isAppOrigin(const class QUrl& url);

}  // namespace tq
