// The bar the import is measured against: what a plain native program does with the same files on
// one core, with nothing shown. Figures only, nothing asserted.
//
//   tq-bench-native qr DIR        every PDF in DIR: the top-left third of its first page drawn at
//                                 144 dpi (Qt PDF), then zxing-cpp; prints the time and how many read
//   tq-bench-native photos DIR    every JPEG in DIR decoded at half size (libjpeg-turbo's scaled
//                                 decode, grey), then zxing-cpp
//   tq-bench-native merge DIR OUT the PDFs in DIR, two to an A4 sheet, as a vector PDF (qpdf: each
//                                 page a form placed in its half), written to OUT
//
// Output: one JSON line {"files":N,"read":N,"ms":T}.
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>

#include <jpeglib.h>
#include <ZXing/ReadBarcode.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace fs = std::filesystem;

namespace {

// Extensions are compared in lower case, so .PDF matches too. Directory order is unspecified;
// sorting gives the same order, and so the same pairs in merge, on each run.
std::vector<fs::path> filesIn(const fs::path& dir, const std::vector<std::string>& extensions) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stride is the number of bytes from one row to the next, which for a QImage can exceed the
// width because its rows are padded.
bool readsQr(const uint8_t* pixels, int width, int height, int stride) {
    ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum, stride);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    return ZXing::ReadBarcode(view, hints).isValid();
}

bool readPdf(const fs::path& path) {
    QByteArray bytes = QByteArray::fromStdString(readAll(path));
    // The document reads through this buffer, which in turn points at bytes. Declared in this
    // order, they are destroyed after the document.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument doc;
    doc.load(&buffer);
    if (doc.status() != QPdfDocument::Status::Ready || doc.pageCount() < 1) return false;
    const QSizeF points = doc.pagePointSize(0);
    // PDF points are 1/72 inch, so 144 dpi doubles them: an A4 page of 595.28 x 841.89 points
    // becomes 1190 x 1683 pixels, and its third 396 x 561.
    const double scale = 144.0 / 72.0;
    const QSize page(int(points.width() * scale), int(points.height() * scale));
    const QSize third(page.width() / 3, page.height() / 3);
    QPdfDocumentRenderOptions options;
    // The scaled size describes the whole page and the clip picks the corner, so the page keeps
    // its full 144 dpi scale while the image is just a third as wide and high.
    options.setScaledSize(page);
    options.setScaledClipRect(QRect(QPoint(0, 0), third));
    QImage drawn = doc.render(0, third, options);
    if (drawn.isNull()) return false;
    // pdfium leaves the paper transparent: over white, as grey
    QImage paper(drawn.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    for (int y = 0; y < drawn.height(); ++y) {
        const QRgb* from = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        QRgb* to = reinterpret_cast<QRgb*>(paper.scanLine(y));
        for (int x = 0; x < drawn.width(); ++x) {
            const int a = qAlpha(from[x]);
            // Adds the white that shows through: an empty pixel (0, alpha 0) becomes 255, an
            // opaque one keeps its colour, and black at alpha 128 becomes 127.
            to[x] = qRgb(qRed(from[x]) + 255 - a, qGreen(from[x]) + 255 - a, qBlue(from[x]) + 255 - a);
        }
    }
    const QImage grey = paper.convertToFormat(QImage::Format_Grayscale8);
    return readsQr(grey.constBits(), grey.width(), grey.height(), int(grey.bytesPerLine()));
}

// manager must stay the first member: libjpeg hands back a pointer to it, and the error handler
// casts that to JpegError to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf back;
};

bool readPhoto(const fs::path& path) {
    const std::string bytes = readAll(path);
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's default handler ends the process, and a replacement must not return to the
    // library, hence the jump.
    error.manager.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->back, 1); };
    // Declared before setjmp so that a jump back does not skip its destructor; the vector is still
    // alive there and is freed by the return.
    std::vector<uint8_t> pixels;
    // Errors from any libjpeg call below arrive here. info started zeroed, so destroying it works
    // even if its creation failed.
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    // These settings belong between reading the header, which fills in defaults, and starting the
    // decoder, which fixes the output size from them. A 4032 x 3024 photo comes out as 2016 x
    // 1512.
    info.scale_num = 1;
    info.scale_denom = 2;
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    const int width = int(info.output_width), height = int(info.output_height);
    pixels.resize(size_t(width) * height);
    // libjpeg advances output_scanline itself, so the row pointer is worked out anew from it on
    // each pass.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + size_t(info.output_scanline) * width;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return readsQr(pixels.data(), width, height, width);
}

// Two pages to an A4 portrait sheet, each scaled to fit its half and centred there.
void merge(const std::vector<fs::path>& files, const fs::path& out) {
    constexpr double kWidth = 595.28, kHeight = 841.89;
    // Copied streams still fetch their data from the source document when the result is written,
    // so the sources must live until writer.write() is done.
    std::vector<std::unique_ptr<QPDF>> sources;
    QPDF merged;
    merged.emptyPDF();
    QPDFPageDocumentHelper pages(merged);
    // An odd last file gets a sheet with its lower half empty: 5 files make 3 sheets.
    for (size_t i = 0; i < files.size(); i += 2) {
        std::string content;
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        for (size_t k = 0; k < 2 && i + k < files.size(); ++k) {
            auto source = std::make_unique<QPDF>();
            source->processFile(files[i + k].c_str());
            QPDFPageObjectHelper first = QPDFPageDocumentHelper(*source).getAllPages().front();
            QPDFObjectHandle form = merged.copyForeignObject(first.getFormXObjectForPage());
            // The names can start again on each sheet because each has its own resources, but the
            // name in the dictionary must match the one used in the content.
            const std::string name = "/Fx" + std::to_string(k);
            xobjects.replaceKey(name, form);
            // PDF coordinates start at the bottom left, so the first page of a pair takes y from
            // 420.945 to 841.89, the upper half.
            QPDFObjectHandle::Rectangle half(0, k == 0 ? kHeight / 2 : 0, kWidth, k == 0 ? kHeight : kHeight / 2);
            // The last two arguments let a page shrink or grow to fill its half.
            content += first.placeFormXObject(form, name, half, false, true, true);
            sources.push_back(std::move(source));
        }
        QPDFObjectHandle page = merged.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 595.28 841.89] >>"));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", merged.newStream(content));
        pages.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(merged, out.c_str());
    writer.setStreamDataMode(qpdf_s_compress);
    writer.write();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s qr|photos DIR | merge DIR OUT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    QGuiApplication app(argc, argv);  // Qt PDF wants an application object
    std::vector<fs::path> files = filesIn(dir, mode == "photos" ? std::vector<std::string>{".jpg", ".jpeg"}
                                                                : std::vector<std::string>{".pdf"});
    // The clock starts after the files are listed; it covers reading them from disk and, for
    // merge, writing the output.
    const auto start = std::chrono::steady_clock::now();
    size_t read = 0;
    if (mode == "qr") {
        for (const auto& file : files) read += readPdf(file) ? 1 : 0;
    } else if (mode == "photos") {
        for (const auto& file : files) read += readPhoto(file) ? 1 : 0;
    } else if (mode == "merge" && argc >= 4) {
        merge(files, argv[3]);
        // qpdf throws on a file it cannot process, so reaching this line means that each file was
        // merged.
        read = files.size();
    } else {
        // merge without an output path also ends up here.
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"files\":%zu,\"read\":%zu,\"ms\":%.1f}\n", files.size(), read, ms);
    return 0;
}
