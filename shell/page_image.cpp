#include "shell/page_image.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/invoices/qr_read.h"

namespace tq {

namespace {

// Sharp enough for text at the largest zoom, a tenth of the bytes of a PNG.
constexpr int kJpegQuality = 90;
constexpr int kMaxEdge = 4096;

std::optional<QByteArray> encode(const QImage& image, const char* format, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format, quality)) return std::nullopt;
    return out;
}

// What the renderer is given for a page: the file as it is, or a copy with the page's annotations
// made page content (the renderer draws annotations but not form fields, and an invoice's seal is
// often a signature field), as a viewer shows them (those hidden from the screen left out). Nothing
// for a page tree nested deeper than qpdf walks: the renderer takes minutes over such a file, and
// holds every other drawing meanwhile.
struct Drawable {
    bool refused = false;
    std::optional<std::string> flattened;
};

Drawable prepared(std::string_view pdf, int pageNo) {
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);
        doc.processMemoryFile("page", pdf.data(), pdf.size());
        if (!pdfPageTreeWithin(doc)) return {true, std::nullopt};
        QPDFPageDocumentHelper pages(doc);
        std::vector<QPDFPageObjectHelper> all = pages.getAllPages();
        if (pageNo < 1 || size_t(pageNo) > all.size()) return {true, std::nullopt};
        bool annotated = false;
        for (QPDFAnnotationObjectHelper& annot : all[size_t(pageNo) - 1].getAnnotations()) {
            const std::string subtype = annot.getSubtype();
            if (subtype != "/Link" && subtype != "/Popup") annotated = true;
        }
        if (!annotated) return {};
        QPDFAcroFormDocumentHelper(doc).generateAppearancesIfNeeded();
        pages.flattenAnnotations(0, an_invisible | an_hidden | an_no_view);
        QPDFWriter writer(doc);
        writer.setOutputMemory();
        writer.write();
        std::shared_ptr<Buffer> out(writer.getBufferSharedPointer());
        return {false, std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize())};
    } catch (const std::exception&) {
        return {};  // drawn as it is: the renderer takes files qpdf cannot
    }
}

std::optional<PageImage> drawPdfPage(std::string_view source, int pageNo, int edge) {
    const Drawable drawable = prepared(source, pageNo);
    if (drawable.refused) return std::nullopt;
    const std::string_view pdf = drawable.flattened ? std::string_view(*drawable.flattened) : source;
    // The bytes are the host's own copy (or the copy above), held while this runs: read in place.
    QByteArray bytes = QByteArray::fromRawData(pdf.data(), qsizetype(pdf.size()));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QPdfDocument doc;
    doc.load(&buffer);
    if (doc.status() != QPdfDocument::Status::Ready || pageNo < 1 || pageNo > doc.pageCount()) return std::nullopt;
    const QSizeF points = doc.pagePointSize(pageNo - 1);
    const double longest = std::max(points.width(), points.height());
    if (!(longest > 0)) return std::nullopt;
    const double scale = edge / longest;
    const QSize size(std::max(1, int(std::lround(points.width() * scale))), std::max(1, int(std::lround(points.height() * scale))));
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    const QImage drawn = doc.render(pageNo - 1, size, options);
    if (drawn.isNull()) return std::nullopt;
    QImage paper(drawn.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    {
        QPainter painter(&paper);
        painter.drawImage(0, 0, drawn);
    }
    std::optional<QByteArray> jpeg = encode(paper, "JPG", kJpegQuality);
    if (!jpeg) return std::nullopt;
    return PageImage{std::move(*jpeg), "image/jpeg"};
}

std::optional<PageImage> drawPicture(std::string_view picture, bool png, int edge) {
    QByteArray bytes = QByteArray::fromRawData(picture.data(), qsizetype(picture.size()));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    // The size as shown: a picture turned a quarter by its EXIF orientation swaps its sides.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    const double factor = std::min(1.0, double(edge) / std::max(size.width(), size.height()));
    const QSize shown(std::max(1, int(std::lround(size.width() * factor))), std::max(1, int(std::lround(size.height() * factor))));
    // The reader scales before it turns: it is asked for the stored sides.
    QSize stored = shown;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) stored.transpose();
    if (stored != reader.size()) reader.setScaledSize(stored);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.size() != shown) image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    std::optional<QByteArray> out = png ? encode(image, "PNG", -1) : encode(image.convertToFormat(QImage::Format_RGB32), "JPG", kJpegQuality);
    if (!out) return std::nullopt;
    return PageImage{std::move(*out), png ? "image/png" : "image/jpeg"};
}

}  // namespace

std::optional<PageImage> drawPageImage(std::string_view bytes, std::string_view mimeType, int pageNo, int edge) {
    if (edge < 1 || edge > kMaxEdge) return std::nullopt;
    if (mimeType == "application/pdf") return drawPdfPage(bytes, pageNo, edge);
    if (pageNo != 1) return std::nullopt;
    if (mimeType == "image/png") return drawPicture(bytes, true, edge);
    if (mimeType == "image/jpeg") return drawPicture(bytes, false, edge);
    return std::nullopt;
}

}  // namespace tq
