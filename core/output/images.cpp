// Picture invoices as image XObjects: JPEG passed through (its EXIF orientation honoured), PNG
// decoded as the page shows it (png_image.h).
#include "core/output/images.h"

#include <cstdint>

#include "core/base/exif.h"
#include "core/output/png_image.h"

namespace tq {

bool isPNG(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n"; }
bool isJPEG(std::string_view b) { return b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff"; }

}  // namespace tq

namespace tq::output {

QPDFObjectHandle imageDictionary(QPDF& out, uint32_t width, uint32_t height, const std::string& colourSpace) {
    QPDFObjectHandle image = out.newStream();
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    return image;
}

namespace {

Drawable imageDrawable(QPDFObjectHandle image, uint32_t width, uint32_t height) {
    return {image, Matrix{double(width), 0, 0, double(height), 0, 0}, Rect{0, 0, double(width), double(height)}};
}

// How an image stored upright in its unit square is shown for an EXIF orientation, in PDF's
// y-up space: turned and mirrored as a viewer does.
Matrix orientationMatrix(int orientation) {
    switch (orientation) {
        case 2: return {-1, 0, 0, 1, 0, 0};   // mirrored across
        case 3: return {-1, 0, 0, -1, 0, 0};  // half a turn
        case 4: return {1, 0, 0, -1, 0, 0};   // mirrored upside down
        case 5: return {0, -1, -1, 0, 0, 0};  // transposed
        case 6: return {0, -1, 1, 0, 0, 0};   // a quarter turn clockwise
        case 7: return {0, 1, 1, 0, 0, 0};    // transversed
        case 8: return {0, 1, -1, 0, 0, 0};   // a quarter turn anticlockwise
        default: return {};
    }
}

}  // namespace

// PNG pixels composited over white (as the page shows them), decoded only when the document is written.
std::optional<Drawable> pngDrawable(QPDF& out, std::shared_ptr<const std::string> bytes) {
    std::optional<PngImage> png = pngImage(out, std::move(bytes));
    if (!png) return std::nullopt;
    return imageDrawable(png->xobject, png->width, png->height);
}

// JPEG bytes go in unchanged; the frame header gives the size and the colour components, an EXIF
// orientation how the picture is turned on its box.
std::optional<Drawable> jpegDrawable(QPDF& out, const std::string& bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto be16 = [&](size_t i) { return (unsigned(byte(i)) << 8) | byte(i + 1); };
    if (!isJPEG(bytes)) return std::nullopt;
    bool adobe = false;
    int orientation = 1;
    size_t pos = 2;
    while (pos < bytes.size()) {
        if (byte(pos) != 0xff) return std::nullopt;
        while (pos < bytes.size() && byte(pos) == 0xff) ++pos;  // fill bytes
        if (pos >= bytes.size()) return std::nullopt;
        const unsigned marker = byte(pos++);
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // image data before a frame
        if (pos + 2 > bytes.size()) return std::nullopt;
        const size_t length = be16(pos);
        if (length < 2 || pos + length > bytes.size()) return std::nullopt;
        if (marker == 0xee && length >= 7 && bytes.compare(pos + 2, 5, "Adobe") == 0) adobe = true;
        if (marker == 0xe1 && orientation == 1) orientation = exifOrientation(std::string_view(bytes).substr(pos + 2, length - 2));
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (length < 8) return std::nullopt;
            const unsigned precision = byte(pos + 2);
            const uint32_t height = be16(pos + 3);
            const uint32_t width = be16(pos + 5);
            const unsigned components = byte(pos + 7);
            if (precision != 8 || width == 0 || height == 0) return std::nullopt;
            std::string space;
            if (components == 1) space = "/DeviceGray";
            else if (components == 3) space = "/DeviceRGB";
            else if (components == 4) space = "/DeviceCMYK";
            else return std::nullopt;
            QPDFObjectHandle image = imageDictionary(out, width, height, space);
            if (components == 4 && adobe) {
                // Adobe writes CMYK inverted.
                image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
            }
            image.replaceStreamData(bytes, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
            Drawable drawable = imageDrawable(image, width, height);
            const Matrix shown = orientationMatrix(orientation);
            drawable.natural = then(drawable.natural, shown);
            drawable.area = transformed(drawable.area, shown);
            return drawable;
        }
        pos += length;
    }
    return std::nullopt;
}

}  // namespace tq::output
