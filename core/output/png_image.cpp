// PNG images for the merged PDF. Scans are large and a document may hold many of them, so only the
// PNG bytes are kept until the writer asks for the stream; the pixels then go row by row from libpng
// through the compositing straight into the writer's deflate.
#include "core/output/png_image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <png.h>

#include <qpdf/Pipeline.hh>

#include "core/output/images.h"

namespace tq {

namespace {

// Pixels of one PNG: a page rendering at print resolution is far below this.
constexpr uint64_t kMaxPixels = 100'000'000;

// One libpng read over bytes in memory. libpng reports errors by longjmp to the setjmp of the
// function calling it; those functions keep nothing with a destructor in their own frame, and the
// callbacks here never throw through libpng's C frames.
class PngRead {
public:
    explicit PngRead(const std::string& bytes) : bytes_(bytes) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
        if (!png) return;
        info = png_create_info_struct(png);
        png_set_read_fn(png, this, readBytes);
    }
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;

    bool ok() const { return png && info; }

    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[200] = "";  // libpng's error, for stderr

private:
    static void readBytes(png_structp png, png_bytep out, size_t length) {
        auto* self = static_cast<PngRead*>(png_get_io_ptr(png));
        if (self->bytes_.size() - self->offset_ < length) png_error(png, "PNG data ends early");
        std::memcpy(out, self->bytes_.data() + self->offset_, length);
        self->offset_ += length;
    }
    [[noreturn]] static void onError(png_structp png, png_const_charp text) {
        auto* self = static_cast<PngRead*>(png_get_error_ptr(png));
        std::snprintf(self->message, sizeof self->message, "%s", text);
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp text) { std::fprintf(stderr, "libpng warning: %s\n", text); }

    const std::string& bytes_;
    size_t offset_ = 0;
};

// What the header says, and the rows libpng hands over once expanded and scaled to 8 bits.
struct Layout {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    bool interlaced = false, transparentColour = false;

    bool grey() const { return (colourType & PNG_COLOR_MASK_COLOR) == 0; }
    bool alpha() const { return (colourType & PNG_COLOR_MASK_ALPHA) != 0 || transparentColour; }
    int colours() const { return grey() ? 1 : 3; }
    size_t decodedRowBytes() const { return size_t(width) * (colours() + (alpha() ? 1 : 0)); }
    size_t rowBytes() const { return size_t(width) * colours(); }
};

// The values are taken as sRGB, as the page shows them: colour management chunks are skipped unread.
void skipColourChunks(png_structp png) {
    static const png_byte chunks[] = "gAMA\0cHRM\0iCCP\0sRGB";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, chunks, 4);
}

bool readLayout(PngRead& r, Layout& layout) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    skipColourChunks(r.png);
    png_read_info(r.png, r.info);
    png_uint_32 width = 0, height = 0;
    int interlace = 0;
    png_get_IHDR(r.png, r.info, &width, &height, &layout.bitDepth, &layout.colourType, &interlace, nullptr, nullptr);
    layout.width = width;
    layout.height = height;
    layout.interlaced = interlace != PNG_INTERLACE_NONE;
    layout.transparentColour = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    return true;
}

// Palette and small grey expanded, a tRNS colour made alpha (matched at the file's own depth), 16 bits
// scaled to 8 with rounding; what libpng then hands over must be the layout computed from the header.
void setTransforms(png_structp png, png_infop info, const Layout& layout) {
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (layout.grey() && layout.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (layout.transparentColour) png_set_tRNS_to_alpha(png);
    if (layout.bitDepth == 16) png_set_scale_16(png);
    if (layout.interlaced) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != layout.decodedRowBytes()) png_error(png, "unexpected decoded row size");
}

// Over white in the stored values, rounded, as a browser draws a PNG on a white page.
void overWhite(const unsigned char* in, unsigned char* out, uint32_t width, int colours) {
    for (uint32_t x = 0; x < width; ++x, in += colours + 1, out += colours) {
        const unsigned a = in[colours];
        for (int c = 0; c < colours; ++c) out[c] = static_cast<unsigned char>((in[c] * a + 255 * (255 - a) + 127) / 255);
    }
}

// What survives libpng's longjmp lives here, outside the frame that calls setjmp.
struct Decoding {
    PngRead& read;
    const Layout& layout;
    Pipeline* pipeline;
    std::vector<unsigned char>& decoded;  // one row, or the whole image when interlaced
    std::vector<unsigned char>& row;      // composited
    uint32_t rowsWritten = 0;

    void write(const unsigned char* decodedRow) {
        const unsigned char* bytes = decodedRow;
        if (layout.alpha()) {
            overWhite(decodedRow, row.data(), layout.width, layout.colours());
            bytes = row.data();
        }
        pipeline->write(bytes, layout.rowBytes());
        ++rowsWritten;
    }
};

// False when the data breaks off or is damaged; the rows written so far stand.
bool decodeRows(Decoding& d) {
    if (setjmp(png_jmpbuf(d.read.png))) return false;
    skipColourChunks(d.read.png);
    png_read_info(d.read.png, d.read.info);
    setTransforms(d.read.png, d.read.info, d.layout);
    if (d.layout.interlaced) {
        // Every pass adds pixels to rows all over the image, so the image is held whole; pixels a
        // broken file never reached stay white.
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            for (uint32_t y = 0; y < d.layout.height; ++y)
                png_read_row(d.read.png, d.decoded.data() + y * d.layout.decodedRowBytes(), nullptr);
        }
    } else {
        for (uint32_t y = 0; y < d.layout.height; ++y) {
            png_read_row(d.read.png, d.decoded.data(), nullptr);
            d.write(d.decoded.data());
        }
    }
    return true;
}

class PngRows : public QPDFObjectHandle::StreamDataProvider {
public:
    PngRows(std::shared_ptr<const std::string> bytes, const Layout& layout) : bytes_(std::move(bytes)), layout_(layout) {}

    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        PngRead read(*bytes_);
        std::vector<unsigned char> decoded(layout_.interlaced ? layout_.decodedRowBytes() * layout_.height
                                                              : layout_.decodedRowBytes(),
                                           0xff);
        std::vector<unsigned char> row(layout_.rowBytes());
        Decoding d{read, layout_, pipeline, decoded, row};
        // A browser shows what arrived of a broken PNG: what was decoded stands, the rest is white.
        if (!(read.ok() && decodeRows(d)))
            std::fprintf(stderr, "PNG image data broken off, the rest left white: %s\n",
                         read.ok() ? read.message : "libpng could not start");
        if (layout_.interlaced) {
            for (uint32_t y = 0; y < layout_.height; ++y) d.write(decoded.data() + y * layout_.decodedRowBytes());
        } else {
            std::fill(row.begin(), row.end(), 0xff);
            while (d.rowsWritten < layout_.height) {
                pipeline->write(row.data(), row.size());
                ++d.rowsWritten;
            }
        }
        pipeline->finish();
    }

private:
    std::shared_ptr<const std::string> bytes_;
    Layout layout_;
};

}  // namespace

std::optional<PngImage> pngImage(QPDF& out, std::shared_ptr<const std::string> bytes) {
    if (!bytes) return std::nullopt;
    Layout layout;
    {
        PngRead read(*bytes);
        if (!read.ok() || !readLayout(read, layout)) return std::nullopt;
    }
    if (layout.width == 0 || layout.height == 0 || uint64_t(layout.width) * layout.height > kMaxPixels)
        return std::nullopt;

    QPDFObjectHandle image =
        output::imageDictionary(out, layout.width, layout.height, layout.grey() ? "/DeviceGray" : "/DeviceRGB");
    image.replaceStreamData(std::make_shared<PngRows>(std::move(bytes), layout), QPDFObjectHandle::newNull(),
                            QPDFObjectHandle::newNull());
    return PngImage{image, layout.width, layout.height};
}

}  // namespace tq
