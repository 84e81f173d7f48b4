/*
 * Draws the top-left part of a PDF's first page and returns it as tightly packed 8-bit grey
 * pixels. The page is scaled as a whole, clipped to the wanted area, laid over white and
 * converted; a failed step gives nothing.
 */
#include "shell/pdf_area_render.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tq {

std::optional<GrayImage> renderPdfFirstPageArea(std::string_view pdf, double scale, double right, double bottom) {
    // The bytes are the host's own copy, held while this runs: read in place.
    QByteArray bytes = QByteArray::fromRawData(pdf.data(), qsizetype(pdf.size()));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QPdfDocument doc;
    doc.load(&buffer);
    if (doc.status() != QPdfDocument::Status::Ready || doc.pageCount() < 1) return std::nullopt;
    const QSizeF points = doc.pagePointSize(0);
    const int pageWidth = int(std::floor(points.width() * scale));
    const int pageHeight = int(std::floor(points.height() * scale));
    // `right` and `bottom` are fractions of the scaled page. A 600 x 800 point page at scale 2 is
    // 1200 x 1600 pixels; with 0.5 and 0.25 the area is 600 x 400.
    const QSize size(std::max(1, int(std::floor(pageWidth * right))), std::max(1, int(std::floor(pageHeight * bottom))));
    // The limit is 67,108,864 pixels and counts the clipped area, not the page. The product is
    // taken in 64 bits so it cannot overflow int.
    if (pageWidth < 1 || pageHeight < 1 || int64_t(size.width()) * size.height() > 64ll << 20) return std::nullopt;
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    options.setScaledSize(QSize(pageWidth, pageHeight));
    options.setScaledClipRect(QRect(QPoint(0, 0), size));
    const QImage drawn = doc.render(0, size, options);
    if (drawn.isNull()) return std::nullopt;
    // Over white paper, as grey.
    QImage paper(drawn.size(), QImage::Format_ARGB32_Premultiplied);
    paper.fill(Qt::white);
    {
        QPainter painter(&paper);
        painter.drawImage(0, 0, drawn);
    }
    const QImage grey = paper.convertToFormat(QImage::Format_Grayscale8);
    GrayImage out{grey.width(), grey.height(), std::vector<uint8_t>(size_t(grey.width()) * grey.height())};
    // Copied row by row because QImage pads its rows to 4 bytes: a width of 595 has a stride of
    // 596.
    for (int y = 0; y < grey.height(); ++y)
        std::copy_n(grey.constScanLine(y), grey.width(), out.pixels.data() + size_t(y) * grey.width());
    return out;
}

}  // namespace tq
