/*
 * Answers the page's requests for the app scheme. requestStarted refuses foreign hosts and methods
 * other than GET, then routes by path prefix to an invoice file, a drawn page or an embedded
 * resource. Resources are answered at once; the two file routes run readInvoiceFile_ on the global
 * thread pool and queue the reply back to the application's thread, because a job may only be
 * touched there.
 */
#include "shell/scheme.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/page_image.h"

namespace tq {

void registerAppScheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    // Host syntax gives addresses a host but no port or user part, which is what isAppOrigin
    // compares.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool isAppOrigin(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

namespace {

QByteArray mimeFor(const QString& path) {
    const QString p = path.toLower();
    struct Entry { const char* ext; const char* mime; };
    static const Entry table[] = {
        {".html", "text/html"},          {".js", "text/javascript"},      {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},           {".webp", "image/webp"},         {".ico", "image/x-icon"},
        {".bcmap", "application/octet-stream"}, {".pfb", "application/x-font-type1"},
        {".ttf", "font/ttf"},            {".otf", "font/otf"},            {".woff", "font/woff"},
        {".woff2", "font/woff2"},        {".wasm", "application/wasm"},   {".map", "application/json"},
        {".txt", "text/plain"},
    };
    // Each entry includes its dot, so the table's order does not matter: "/a.mjs" does not end in
    // ".js", nor "/a.woff2" in ".woff".
    for (const auto& e : table)
        if (p.endsWith(QLatin1String(e.ext))) return e.mime;
    return "application/octet-stream";
}

}  // namespace

AppSchemeHandler::AppSchemeHandler(InvoiceFileReader readInvoiceFile, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), readInvoiceFile_(std::move(readInvoiceFile)) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!isAppOrigin(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Decoded before any test, so "%2e%2e" reaches the dot-segment check below as "..".
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1String(kInvoiceFilesPath))) {
        // Drops the 15 characters of the prefix: "/invoice-files/ab" passes on "ab".
        serveInvoiceFile(job, path.mid(int(std::char_traits<char>::length(kInvoiceFilesPath))));
        return;
    }
    if (path.startsWith(QLatin1String(kPageImagesPath))) {
        servePageImage(job, path.mid(int(std::char_traits<char>::length(kPageImagesPath))));
        return;
    }
    // Rewriting the path itself also lets mimeFor see ".html" for the bare address.
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    // Resource paths cannot climb out of the embedded tree, but refuse dot segments all the same.
    if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QFile file(QStringLiteral(":/web") + path);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The reply is read after this function returns, so the buffer belongs to the job and goes
    // with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(mimeFor(path), buffer);
}

// The user's files go only to the page itself, and only those the host handed it (by their random
// id). The file is read and checked off the UI thread; the job may be gone by the time it is.
void AppSchemeHandler::serveInvoiceFile(QWebEngineUrlRequestJob* job, const QString& id) {
    static const QRegularExpression idShape(QStringLiteral("^[0-9a-f]{32}$"));
    // The initiator is the origin that caused the request, not its target; a request without one,
    // such as a typed address, is refused.
    if (!isAppOrigin(job->initiator()) || !idShape.match(id).hasMatch()) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QPointer<QWebEngineUrlRequestJob> pending(job);
    // The worker gets copies of the id and the reader and no pointer to the handler, so it does
    // not depend on the handler's lifetime.
    QThreadPool::globalInstance()->start([pending, key = id.toStdString(), read = readInvoiceFile_] {
        Result<InvoiceFileContent> file = read(key);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pending, file = std::move(file)]() mutable {
                // Test and reply run in one event on the job's own thread, so the job cannot
                // vanish between them.
                if (!pending) return;
                auto* buffer = new QBuffer(pending.data());
                // A failed read is still a reply, not job->fail, so that the reason reaches the
                // page; the type tells it apart from a file.
                buffer->setData(QByteArray::fromStdString(file ? *file->Bytes : file.error().message()));
                buffer->open(QIODevice::ReadOnly);
                pending->reply(QByteArray::fromStdString(file ? file->MimeType : kFileFailureType), buffer);
            },
            Qt::QueuedConnection);
    });
}

// A page drawn for the preview, as the file itself only to the page and only from a file it was
// handed; drawn off the UI thread. What cannot be drawn is answered with the reason.
void AppSchemeHandler::servePageImage(QWebEngineUrlRequestJob* job, const QString& rest) {
    // File id, page 1 to 99999 and edge 1 to 9999: "<id>/3/1200" asks for page 3 at edge 1200.
    // Zero and leading zeros are refused, and the digit limits keep toInt from overflowing.
    static const QRegularExpression shape(QStringLiteral("^([0-9a-f]{32})/([1-9][0-9]{0,4})/([1-9][0-9]{0,3})$"));
    const QRegularExpressionMatch match = shape.match(rest);
    if (!isAppOrigin(job->initiator()) || !match.hasMatch()) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QPointer<QWebEngineUrlRequestJob> pending(job);
    QThreadPool::globalInstance()->start([pending, key = match.captured(1).toStdString(), pageNo = match.captured(2).toInt(),
                                          edge = match.captured(3).toInt(), read = readInvoiceFile_] {
        QByteArray body;
        // Starts as a failure; only a successful drawing replaces the type, so both failure
        // branches need to set just the body.
        QByteArray type = kFileFailureType;
        if (Result<InvoiceFileContent> file = read(key)) {
            if (std::optional<PageImage> image = drawPageImage(*file->Bytes, file->MimeType, pageNo, edge)) {
                body = std::move(image->bytes);
                type = std::move(image->mimeType);
            } else {
                body = QByteArrayLiteral("页面无法显示");
            }
        } else {
            body = QByteArray::fromStdString(file.error().message());
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pending, body = std::move(body), type = std::move(type)]() mutable {
                if (!pending) return;
                auto* buffer = new QBuffer(pending.data());
                buffer->setData(body);
                buffer->open(QIODevice::ReadOnly);
                pending->reply(type, buffer);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tq
