#include "shell/full_page_print.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPrinter>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/output/merged_pdf.h"
#include "core/base/file_io.h"
#include "shell/cups_print.h"

namespace tq {

namespace {

const char* const kPrintFailed = "打印失败";

// Past 600 dpi a raster of a sheet gains nothing on paper. A sheet is rendered in bands small enough
// to stay in the processor's cache and in memory the allocator hands out again (a band past 32 MB is
// mapped afresh and faulted in page by page, which took longer than rendering a sheet of vector
// invoices). A page that draws big pictures (scans, photos) decodes them again for every band, so it
// goes in few large bands instead: a 300 dpi sheet of scans in one.
constexpr int kMaxRenderDpi = 600;
constexpr qint64 kBandBytes = 8 * 1024 * 1024;
constexpr qint64 kPictureBandBytes = 40 * 1024 * 1024;
constexpr uint64_t kBigPictureSamples = 2'000'000;

// The paper a page of `points` is printed on (A4 or A5, whichever it is; its own size otherwise),
// in the page's orientation.
QPageLayout fullPage(const QSizeF& points) {
    const auto orientation = points.width() > points.height() ? QPageLayout::Landscape : QPageLayout::Portrait;
    const QSizeF upright(std::min(points.width(), points.height()), std::max(points.width(), points.height()));
    QPageLayout layout(QPageSize(upright, QPageSize::Point, QString(), QPageSize::FuzzyMatch), orientation,
                       QMarginsF(0, 0, 0, 0), QPageLayout::Point);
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
    // Most of a sheet is either bare paper or opaque ink: those pixels skip the arithmetic.
    const int width = band.width();
    const qsizetype stride = band.bytesPerLine();
    uchar* const bits = band.bits();
    for (int y = 0; y < band.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(bits + y * stride);
        for (int x = 0; x < width; ++x) {
            const QRgb c = line[x];
            const int a = qAlpha(c);
            if (a == 255) continue;
            if (a == 0) {
                line[x] = 0xffffffffu;
                continue;
            }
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

struct Band {
    int page = 0;
    int top = 0;
    int rows = 0;
    bool lastOfPage = false;
    QImage image;  // null when the band could not be drawn
};

// Renders the bands of every page on a thread of its own, a few bands ahead of the printer: pdfium
// draws the next band while the print engine compresses and sends the current one. It waits while
// kAheadBytes are ready, so a 600 dpi job holds a handful of bands, never the document.
class BandRenderer {
public:
    static constexpr qint64 kAheadBytes = 4 * kBandBytes;

    // `bandBytes`: the most one band of each page may take.
    BandRenderer(QPdfDocument& doc, std::vector<QSizeF> points, std::vector<QSize> sizes, std::vector<qint64> bandBytes)
        : doc_(doc), points_(std::move(points)), sizes_(std::move(sizes)), bandBytes_(std::move(bandBytes)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BandRenderer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The next band in order, nothing after the last.
    std::optional<Band> next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !ready_.empty() || done_; });
        if (ready_.empty()) return std::nullopt;
        Band band = std::move(ready_.front());
        ready_.pop_front();
        waiting_ -= band.image.sizeInBytes();
        cv_.notify_all();
        return band;
    }

private:
    void run() {
        renderAll();
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
    }

    // Every band in order, until the last, a band that cannot be drawn, or a stop.
    void renderAll() {
        for (int page = 0; page < int(sizes_.size()); ++page) {
            const QSize size = sizes_[size_t(page)];
            const int bandRows = int(std::max<qint64>(64, bandBytes_[size_t(page)] / (qint64(size.width()) * 4) - 1));
            for (int top = 0; top < size.height(); top += bandRows) {
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [this] { return stop_ || waiting_ < kAheadBytes; });
                    if (stop_) return;
                }
                // Each band but the last reaches one row into the next, which is drawn over it: no
                // light seam where two bands' smoothed edges meet.
                Band band{page, top, std::min(bandRows + 1, size.height() - top), top + bandRows >= size.height(), {}};
                band.image = renderBand(doc_, page, points_[size_t(page)], size, top, band.rows);
                const bool failed = band.image.isNull();
                {
                    std::lock_guard lock(mu_);
                    waiting_ += band.image.sizeInBytes();
                    ready_.push_back(std::move(band));
                }
                cv_.notify_all();
                if (failed) return;
            }
        }
    }

    QPdfDocument& doc_;
    const std::vector<QSizeF> points_;
    const std::vector<QSize> sizes_;
    const std::vector<qint64> bandBytes_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Band> ready_;
    qint64 waiting_ = 0;
    bool stop_ = false;
    bool done_ = false;
    std::thread thread_;
};

// The pages chosen in the print dialog (1-based, inclusive); none when all were.
std::vector<std::pair<int, int>> chosenPages(const QPrinter& printer) {
    std::vector<std::pair<int, int>> ranges;
    for (const QPageRanges::Range& r : printer.pageRanges().toRangeList()) ranges.emplace_back(r.from, r.to);
    return ranges;
}

CupsJobOptions cupsOptions(const QPrinter& printer, const std::string& pdf) {
    CupsJobOptions o;
    o.media = paperMedia(pdf);
    o.destination = printer.printerName().toStdString();
    o.title = printer.docName().isEmpty() ? "电子发票合并打印" : printer.docName().toStdString();
    o.copies = printer.copyCount();
    o.collate = printer.collateCopies();
    switch (printer.duplex()) {
    case QPrinter::DuplexLongSide:
    case QPrinter::DuplexAuto: o.sides = CupsJobOptions::Sides::LongEdge; break;
    case QPrinter::DuplexShortSide: o.sides = CupsJobOptions::Sides::ShortEdge; break;
    default: o.sides = CupsJobOptions::Sides::OneSided; break;
    }
    o.pageRanges = chosenPages(printer);
    o.grey = printer.colorMode() == QPrinter::GrayScale;
    return o;
}

}  // namespace

Error sendPdfPages(const QByteArray& pdf, QPrinter& printer, const PrintWatch& watch) {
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
    const int pages = doc.pageCount();
    std::vector<QSizeF> points;
    for (int page = 0; page < pages; ++page) points.push_back(doc.pagePointSize(page));
    const std::vector<uint64_t> pictures = pageImageSamples(std::string_view(pdf.constData(), size_t(pdf.size())));
    std::vector<qint64> bandBytes;
    for (int page = 0; page < pages; ++page)
        bandBytes.push_back(size_t(page) < pictures.size() && pictures[size_t(page)] > kBigPictureSamples ? kPictureBandBytes : kBandBytes);

    printer.setFullPage(true);
    QPainter painter;
    // Once the job has begun, a failure or a cancel aborts it before the painter ends: ending would
    // hand the pages drawn so far to the printer, and a retry would print them twice.
    const auto abandon = [&](const char* why) {
        if (why) std::fprintf(stderr, "打印失败: %s\n", why);
        if (painter.isActive()) {
            const bool aborted = printer.abort();
            painter.end();
            // Qt's PDF engine cannot abort: ending it writes the pages drawn so far, which are removed.
            if (!aborted && printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty())
                QFile::remove(printer.outputFileName());
        }
        return why ? Error(kPrintFailed) : Error();
    };
    // Declared after the painter: on any return the renderer stops and is joined first.
    // A printer set to grey gets the bands in colour and prints them grey: Qt's PDF engine (its CUPS
    // one too) converts them itself, a Windows driver told monochrome prints them so. A grey copy
    // made here would only be converted once more.
    BandRenderer renderer(doc, points, *sizes, std::move(bandBytes));
    QRect target;
    while (std::optional<Band> band = renderer.next()) {
        if (watch.cancelled()) return abandon(nullptr);
        if (band->top == 0) {
            // The layout applies to the page begun next (begin() for the first, newPage() after).
            if (!printer.setPageLayout(fullPage(points[size_t(band->page)]))) return abandon("无法设置页面");
            if (band->page == 0) {
                if (!painter.begin(&printer)) return Error(kPrintFailed);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
            } else if (!printer.newPage()) {
                return abandon("无法开始新的一页");
            }
            target = printer.pageLayout().fullRectPixels(printer.resolution());
        }
        if (band->image.isNull()) return abandon("页面无法绘制");
        const double scaleY = double(target.height()) / (*sizes)[size_t(band->page)].height();
        painter.drawImage(QRectF(target.x(), target.y() + band->top * scaleY, target.width(), band->rows * scaleY),
                          band->image);
        if (band->lastOfPage) watch.progress(band->page + 1, pages);
    }
    if (watch.cancelled()) return abandon(nullptr);
    if (!painter.end()) return Error(kPrintFailed);
    return Error();
}

Error printPdfDocument(const std::string& pdf, QPrinter& printer, const PrintWatch& watch) {
    if (printer.outputFormat() == QPrinter::NativeFormat) {
        watch.progress(0, 0);
        Result<CupsOutcome> sent = printThroughCups(pdf, cupsOptions(printer, pdf), watch.cancelled);
        if (!sent) return sent.error();
        if (*sent != CupsOutcome::NotPdf) return Error();
    }
    Result<std::string> chosen = selectPdfPages(pdf, chosenPages(printer));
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
    return sendPdfPages(QByteArray::fromStdString(*chosen), printer, watch);
}

}  // namespace tq
