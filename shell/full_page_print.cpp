#include "shell/full_page_print.h"

#include <QBuffer>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPrinter>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/output/merged_pdf.h"
#include "core/base/file_io.h"

namespace tq {

namespace {

const char* const kPrintFailed = "打印失败";

// Past 600 dpi a raster of a sheet gains nothing on paper. A whole A4 page at 600 dpi would be a
// 140 MB image, hence bands of at most 40 MiB; every band costs a decode of the page's images again
// (about a quarter second for a sheet), so a 300 dpi page goes in one.
constexpr int kMaxRenderDpi = 600;
constexpr qint64 kBandBytes = 40 * 1024 * 1024;

QPageLayout fullPageA4(QPageLayout::Orientation orientation) {
    QPageLayout layout(QPageSize(QPageSize::A4), orientation, QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    // Full-page mode lets the margins be zero even where the printer reports wider minimum margins.
    layout.setMode(QPageLayout::FullPageMode);
    return layout;
}

// The clip rectangle that makes QPdfDocument::render give rows [top, top + rows) of the page rendered
// whole at `pageSize` pixels, pixel for pixel. render() scales a page point by (clip right − clip
// left) / image width × scaled width / page width, and pdfium beneath it first maps the page onto
// its size truncated to whole points (the engine's A4 is 841.92 × 594.96 pt: 0.1–0.2 % short, 4 px
// at the far edge at 300 dpi). The clip's extent carries the whole scale with a scaled size of 1 × 1,
// so the rounding stays far below a pixel.
QRect bandClip(const QSizeF& points, const QSize& pageSize, int top, int rows) {
    const double truncatedWidth = std::floor(float(points.width()));
    const double truncatedHeight = std::floor(float(points.height()));
    const double across = double(pageSize.width()) * pageSize.width() * points.width() / truncatedWidth;
    const double down = double(pageSize.height()) * rows * points.height() / truncatedHeight;
    return QRect(0, top, int(std::llround(across)) + 1, int(std::llround(down)) + 1);
}

// One band of a page's raster, opaque: the paper is white where the page draws nothing, and an opaque
// image is written without a soft mask. Blended in place, so a band is held once.
QImage renderBand(QPdfDocument& doc, int page, const QSizeF& points, const QSize& pageSize, int top, int rows) {
    QPdfDocumentRenderOptions options;
    options.setScaledSize(QSize(1, 1));
    options.setScaledClipRect(bandClip(points, pageSize, top, rows));
    QImage band = doc.render(page, QSize(pageSize.width(), rows), options);
    if (band.isNull() || band.format() != QImage::Format_ARGB32) return band;
    for (int y = 0; y < band.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(band.scanLine(y));
        for (int x = 0; x < band.width(); ++x) {
            const QRgb c = line[x];
            const int a = qAlpha(c);
            if (a == 255) continue;
            const auto over = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
            line[x] = qRgb(over(qRed(c)), over(qGreen(c)), over(qBlue(c)));
        }
    }
    band.reinterpretAsFormat(QImage::Format_RGB32);
    return band;
}

// The size of every page at the resolution it is drawn at, or nothing when one cannot be drawn:
// checked before the job starts, so that a page that cannot be printed never leaves the pages
// before it half a job on the printer.
std::optional<std::vector<QSize>> drawableSizes(const QPdfDocument& doc, int dpi) {
    std::vector<QSize> sizes;
    for (int page = 0; page < doc.pageCount(); ++page) {
        const QSizeF points = doc.pagePointSize(page);
        const QSize size(qRound(points.width() * dpi / 72.0), qRound(points.height() * dpi / 72.0));
        if (size.isEmpty() || points.width() < 1 || points.height() < 1) return std::nullopt;
        sizes.push_back(size);
    }
    return sizes;
}

}  // namespace

Error sendPdfPages(const QByteArray& pdf, QPrinter& printer) {
    QBuffer buffer;
    buffer.setData(pdf);
    if (!buffer.open(QIODevice::ReadOnly)) return Error(kPrintFailed);
    QPdfDocument doc;
    doc.load(&buffer);
    if (doc.status() != QPdfDocument::Status::Ready || doc.pageCount() < 1) return Error(kPrintFailed);
    const int dpi = std::min(printer.resolution(), kMaxRenderDpi);
    const std::optional<std::vector<QSize>> sizes = drawableSizes(doc, dpi);
    if (!sizes) {
        std::fprintf(stderr, "打印失败: 文档中有无法绘制的页面\n");
        return Error(kPrintFailed);
    }

    printer.setFullPage(true);
    QPainter painter;
    // Once the job has begun, a failure aborts it before the painter ends: ending would hand the
    // pages drawn so far to the printer, and a retry would print them twice.
    const auto abandon = [&](const char* why) {
        std::fprintf(stderr, "打印失败: %s\n", why);
        if (painter.isActive()) {
            printer.abort();
            painter.end();
        }
        return Error(kPrintFailed);
    };
    for (int page = 0; page < doc.pageCount(); ++page) {
        const QSizeF points = doc.pagePointSize(page);
        const auto orientation =
            points.width() > points.height() ? QPageLayout::Landscape : QPageLayout::Portrait;
        // The layout applies to the page begun next (begin() for the first, newPage() after).
        if (!printer.setPageLayout(fullPageA4(orientation))) return abandon("无法设置页面");
        if (page == 0) {
            if (!painter.begin(&printer)) return Error(kPrintFailed);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        } else if (!printer.newPage()) {
            return abandon("无法开始新的一页");
        }

        const QRect target = printer.pageLayout().fullRectPixels(printer.resolution());
        const QSize size = (*sizes)[size_t(page)];
        const double scaleY = double(target.height()) / size.height();
        const int bandRows = int(std::max<qint64>(64, kBandBytes / (qint64(size.width()) * 4) - 1));
        for (int top = 0; top < size.height(); top += bandRows) {
            // Each band but the last reaches one row into the next, which is drawn over it: no light
            // seam where two bands' smoothed edges meet.
            const int rows = std::min(bandRows + 1, size.height() - top);
            const QImage band = renderBand(doc, page, points, size, top, rows);
            if (band.isNull()) return abandon("页面无法绘制");
            painter.drawImage(QRectF(target.x(), target.y() + top * scaleY, target.width(), rows * scaleY), band);
        }
    }
    if (!painter.end()) return Error(kPrintFailed);
    return Error();
}

Error printPdfDocument(const std::string& pdf, QPrinter& printer) {
    std::vector<std::pair<int, int>> ranges;
    for (const QPageRanges::Range& r : printer.pageRanges().toRangeList()) ranges.emplace_back(r.from, r.to);
    Result<std::string> chosen = selectPdfPages(pdf, ranges);
    if (!chosen) {
        std::fprintf(stderr, "打印失败: %s\n", chosen.error().message().c_str());
        return Error(kPrintFailed);
    }
    if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
        const std::string path = printer.outputFileName().toStdString();
        if (Error e = replaceWholeFile(path, *chosen)) {
            std::fprintf(stderr, "打印失败: %s\n", e.message().c_str());
            return Error(kPrintFailed);
        }
        return Error();
    }
    return sendPdfPages(QByteArray::fromStdString(*chosen), printer);
}

}  // namespace tq
