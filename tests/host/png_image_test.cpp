// PNG images in the merged PDF: what the written document holds for every kind of PNG (composited
// over white in the stored values, as a browser shows it), a PNG that breaks off, and headers refused.
// PNGs are written here with libpng; each is drawn on a page, written with qpdf and read back.
#include <csetjmp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include "core/output/png_image.h"

namespace tq::test {
namespace {

struct Extra {
    std::vector<png_color> palette = {};
    std::vector<png_byte> paletteAlpha = {};       // tRNS of a palette image
    std::optional<png_color_16> transparent = {};  // tRNS of a grey or RGB image
    bool interlaced = false;
    int compression = -1;  // zlib level; 0 keeps the rows' bytes in order in IDAT
};

int channelsOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

void appendBytes(png_structp png, png_bytep data, size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The rows packed as the file stores them; written in a frame that holds nothing to destroy.
bool writeRows(std::string& out, uint32_t w, uint32_t h, int depth, int type, const Extra& extra,
               std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, w, h, depth, type, extra.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!extra.palette.empty()) png_set_PLTE(png, info, extra.palette.data(), int(extra.palette.size()));
    if (!extra.paletteAlpha.empty())
        png_set_tRNS(png, info, extra.paletteAlpha.data(), int(extra.paletteAlpha.size()), nullptr);
    if (extra.transparent) png_set_tRNS(png, info, nullptr, 0, &*extra.transparent);
    if (extra.compression >= 0) {
        png_set_compression_level(png, extra.compression);
        png_set_filter(png, 0, PNG_FILTER_NONE);
    }
    png_write_info(png, info);
    if (extra.interlaced) png_set_interlace_handling(png);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A PNG of w × h from its samples, row after row, channels interleaved (a palette image's indices).
std::string makePng(uint32_t w, uint32_t h, int depth, int type, const std::vector<uint16_t>& samples,
                    const Extra& extra = {}) {
    const size_t perRow = size_t(w) * channelsOf(type);
    std::vector<std::vector<png_byte>> packed(h, std::vector<png_byte>((perRow * depth + 7) / 8));
    for (uint32_t y = 0; y < h; ++y) {
        for (size_t i = 0; i < perRow; ++i) {
            const uint16_t v = samples.at(y * perRow + i);
            if (depth == 16) {
                packed[y][2 * i] = png_byte(v >> 8);
                packed[y][2 * i + 1] = png_byte(v);
            } else {
                const size_t bit = i * depth;
                packed[y][bit / 8] |= png_byte(v << (8 - depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows;
    for (auto& r : packed) rows.push_back(r.data());
    std::string out;
    EXPECT_TRUE(writeRows(out, w, h, depth, type, extra, rows));
    return out;
}

struct Shown {
    std::string colourSpace;
    std::vector<int> pixels;
};

// The PNG drawn full page on a one-page document, written compressed, read back: the image's samples.
std::optional<Shown> shown(const std::string& png) {
    QPDF pdf;
    pdf.emptyPDF();
    std::optional<PngImage> image = pngImage(pdf, std::make_shared<const std::string>(png));
    if (!image) return std::nullopt;
    const std::string w = std::to_string(image->width), h = std::to_string(image->height);
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + w + " " + h + "] /Resources << >> >>"));
    page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image->xobject);
    page.replaceKey("/Contents", pdf.newStream("q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q"));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);

    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(true);
    writer.write();
    std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();

    QPDF back;
    back.processMemoryFile("written", reinterpret_cast<const char*>(written->getBuffer()), written->getSize());
    QPDFObjectHandle stream =
        QPDFPageDocumentHelper(back).getAllPages().at(0).getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
    QPDFObjectHandle dict = stream.getDict();
    EXPECT_EQ(dict.getKey("/Filter").unparse(), "/FlateDecode");
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), 8);
    EXPECT_EQ(dict.getKey("/Width").getIntValue(), image->width);
    EXPECT_EQ(dict.getKey("/Height").getIntValue(), image->height);
    const std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
    Shown result{dict.getKey("/ColorSpace").getName(), {}};
    for (size_t i = 0; i < data->getSize(); ++i) result.pixels.push_back(data->getBuffer()[i]);
    return result;
}

// Nine by nine, every pixel different, one transparent in the middle: each pass of the interlacing
// fills other pixels.
std::vector<uint16_t> interlacedSamples() {
    std::vector<uint16_t> s;
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 9; ++x) {
            s.push_back(uint16_t((x * 23 + y * 7) & 0xff));
            s.push_back(x == 4 && y == 4 ? 0 : 255);
        }
    }
    return s;
}
std::vector<int> interlacedShown() {
    std::vector<int> s;
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 9; ++x) s.push_back(x == 4 && y == 4 ? 255 : (x * 23 + y * 7) & 0xff);
    }
    return s;
}

png_color_16 grey16(uint16_t v) { return png_color_16{0, 0, 0, 0, v}; }
png_color_16 rgb(uint16_t r, uint16_t g, uint16_t b) { return png_color_16{0, r, g, b, 0}; }

TEST(PngImageTest, PixelsAsABrowserShowsThemOverWhite) {
    struct Case {
        const char* name;
        std::string png;
        const char* colourSpace;
        std::vector<int> pixels;
    };
    const Case cases[] = {
        // Scaled with rounding (0x12FF is 18.92 × 257), never treated as linear light.
        {"16-bit grey", makePng(3, 1, 16, PNG_COLOR_TYPE_GRAY, {0x8080, 0x12FF, 0xFFFF}), "/DeviceGray",
         {0x80, 0x13, 0xFF}},
        {"16-bit RGB", makePng(1, 1, 16, PNG_COLOR_TYPE_RGB, {0x12FF, 0x8080, 0x0000}), "/DeviceRGB", {0x13, 0x80, 0x00}},
        // Half-covered black over white is mid grey in the stored values, as a browser blends.
        {"8-bit RGBA", makePng(3, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {0, 0, 0, 128, 255, 0, 0, 255, 10, 20, 30, 0}),
         "/DeviceRGB", {0x7F, 0x7F, 0x7F, 255, 0, 0, 255, 255, 255}},
        // 1 at alpha 200 is 55.78: rounded.
        {"grey and alpha", makePng(4, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {0, 128, 200, 0, 100, 255, 1, 200}),
         "/DeviceGray", {0x7F, 0xFF, 100, 56}},
        {"2-bit palette with tRNS",
         makePng(3, 1, 2, PNG_COLOR_TYPE_PALETTE, {0, 1, 2},
                 {.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, .paletteAlpha = {255, 0, 128}}),
         "/DeviceRGB", {255, 0, 0, 255, 255, 255, 0x7F, 0x7F, 0xFF}},
        {"8-bit palette", makePng(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {.palette = {{10, 20, 30}, {40, 50, 60}}}),
         "/DeviceRGB", {40, 50, 60, 10, 20, 30}},
        {"1-bit grey", makePng(10, 1, 1, PNG_COLOR_TYPE_GRAY, {1, 0, 1, 1, 0, 0, 0, 0, 1, 0}), "/DeviceGray",
         {255, 0, 255, 255, 0, 0, 0, 0, 255, 0}},
        // The transparent colour matches at the file's 16 bits, not after scaling.
        {"tRNS on 16-bit grey", makePng(2, 1, 16, PNG_COLOR_TYPE_GRAY, {0x8080, 0x8081}, {.transparent = grey16(0x8080)}),
         "/DeviceGray", {0xFF, 0x80}},
        {"tRNS on RGB", makePng(2, 1, 8, PNG_COLOR_TYPE_RGB, {10, 20, 30, 10, 20, 31}, {.transparent = rgb(10, 20, 30)}),
         "/DeviceRGB", {255, 255, 255, 10, 20, 31}},
        {"Adam7 interlaced", makePng(9, 9, 8, PNG_COLOR_TYPE_GRAY_ALPHA, interlacedSamples(), {.interlaced = true}),
         "/DeviceGray", interlacedShown()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Shown> got = shown(c.png);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->colourSpace, c.colourSpace);
        EXPECT_EQ(got->pixels, c.pixels);
    }
}

// A PNG cut off in its image data is shown as far as it arrived, the rest white, and the document is
// still written. Stored uncompressed, the rows come in IDAT chunks of 8 KiB, and the cut half-way
// leaves whole chunks before it.
TEST(PngImageTest, BrokenOffImageKeepsItsUpperRowsAndEndsWhite) {
    constexpr uint32_t kWidth = 256, kHeight = 128;
    std::vector<uint16_t> samples;
    for (uint32_t y = 0; y < kHeight; ++y) samples.insert(samples.end(), kWidth, uint16_t(y + 1));
    std::string png = makePng(kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, samples, {.compression = 0});
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    png.resize(idat + 4 + (png.size() - idat) / 2);

    std::optional<Shown> got = shown(png);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->pixels.size(), kWidth * kHeight);
    uint32_t decoded = 0;
    while (decoded < kHeight && got->pixels[decoded * kWidth] == int(decoded + 1)) ++decoded;
    EXPECT_GE(decoded, 32u);
    EXPECT_LT(decoded, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        const std::vector<int> row(got->pixels.begin() + y * kWidth, got->pixels.begin() + (y + 1) * kWidth);
        EXPECT_EQ(row, std::vector<int>(kWidth, y < decoded ? int(y + 1) : 255)) << "row " << y;
    }
}

// The signature, an IHDR of w × h (8-bit grey) and the start of an IDAT: enough for the header to read.
std::string header(uint32_t w, uint32_t h) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\0\0\0\0", 5);
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), uInt(ihdr.size())));
    return "\x89PNG\r\n\x1a\n" + be32(13) + ihdr + be32(crc) + be32(0) + "IDAT";
}

TEST(PngImageTest, HeadersRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {"a GIF", "GIF89a not a PNG", false},
        {"signature only", "\x89PNG\r\n\x1a\n", false},
        {"zero width", header(0, 10), false},
        {"zero height", header(10, 0), false},
        {"1e8 pixels", header(10000, 10000), true},
        {"one row more than 1e8 pixels", header(10000, 10001), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPDF pdf;
        pdf.emptyPDF();
        EXPECT_EQ(pngImage(pdf, std::make_shared<const std::string>(c.bytes)).has_value(), c.taken);
    }
}

}  // namespace
}  // namespace tq::test
