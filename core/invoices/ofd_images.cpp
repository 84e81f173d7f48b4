// Pictures of OFD documents and seals as PDF image XObjects: JPEG and JBIG2 passed through, PNG and
// BMP decoded here. PNG is decoded whole with libpng's simple reader because a seal's transparency
// must survive as a soft mask (it lies over the text it signs), which the merged document's reader
// (core/output, composited over white) does not keep; core/invoices may not include it anyway.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "core/invoices/ofd_internal.h"

namespace tq::ofd {

namespace {

// Describes raw 8-bit samples by default. Callers that hand over compressed data add the filter
// themselves, and jbig2() also lowers the bit depth.
QPDFObjectHandle imageStream(QPDF& pdf, std::string pixels, uint32_t width, uint32_t height, const char* space) {
    QPDFObjectHandle image = pdf.newStream(std::move(pixels));
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    return image;
}

// The sides are taken as 64-bit values, so the product of two 32-bit sizes cannot wrap and slip
// under the limit. The decoders ask this before charging or allocating for the pixels.
bool tooLarge(uint64_t width, uint64_t height) { return width == 0 || height == 0 || width * height > kMaxPicturePixels; }

std::optional<Picture> png(QPDF& pdf, const std::string& bytes, Spending& spending) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "OFD PNG: %s\n", image.message);
        return std::nullopt;
    }
    if (tooLarge(image.width, image.height)) {
        // After a successful begin, libpng holds state that every early exit has to release.
        // png_image_finish_read releases it itself, whether it succeeds or not.
        png_image_free(&image);
        std::fprintf(stderr, "OFD PNG: %ux%u is out of bounds\n", image.width, image.height);
        return std::nullopt;
    }
    const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Keeping only these two flags asks libpng for plain 8-bit samples in RGB or gray order, so
    // palette and 16-bit files are converted while reading.
    image.format = (colour ? PNG_FORMAT_FLAG_COLOR : 0) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0);
    // A charge past the budget throws, so the libpng state is released before the exception goes
    // on. Charging comes before the allocation it pays for.
    try {
        spending.pixels(uint64_t(image.width) * image.height);
        spending.decoded(uint64_t(PNG_IMAGE_SIZE(image)) * 2);  // the pixels, then split into colour and alpha
    } catch (...) {
        png_image_free(&image);
        throw;
    }
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    // A row stride of 0 means rows packed without padding, which the indexing below depends on. No
    // background colour is needed because alpha, where present, is kept.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "OFD PNG: %s\n", image.message);
        return std::nullopt;
    }
    const size_t colours = colour ? 3 : 1, count = size_t(image.width) * image.height;
    std::string colourBytes, alphaBytes;
    bool opaque = true;
    if (alpha) {
        colourBytes.resize(count * colours);
        alphaBytes.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // PDF wants colour and alpha in separate streams. For RGBA, pixel 2 copies bytes 8 to
            // 10 to colour bytes 6 to 8 and takes its alpha from byte 11.
            std::memcpy(&colourBytes[i * colours], &pixels[i * (colours + 1)], colours);
            alphaBytes[i] = pixels[i * (colours + 1) + colours];
            opaque = opaque && static_cast<unsigned char>(alphaBytes[i]) == 255;
        }
    } else {
        colourBytes = std::move(pixels);
    }
    QPDFObjectHandle xobject = imageStream(pdf, std::move(colourBytes), image.width, image.height, colour ? "/DeviceRGB" : "/DeviceGray");
    // The mask is attached only if some pixel is less than fully opaque; an alpha channel of all
    // 255 adds nothing.
    if (!opaque) xobject.getDict().replaceKey("/SMask", imageStream(pdf, std::move(alphaBytes), image.width, image.height, "/DeviceGray"));
    return Picture{xobject};
}

// Walks the segments only as far as the frame header, for the size and component count; the file's
// bytes then become the stream unchanged.
std::optional<Picture> jpeg(QPDF& pdf, const std::string& bytes, Spending& spending) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto be16 = [&](size_t i) { return (unsigned(byte(i)) << 8) | byte(i + 1); };
    // Noted during the walk, so the Adobe segment counts only when it comes before the frame
    // header.
    bool adobe = false;
    // Starts after the two-byte start marker that pictureOf() matched. Four bytes must remain, for
    // a marker and its length.
    for (size_t pos = 2; pos + 4 <= bytes.size();) {
        if (byte(pos) != 0xff) return std::nullopt;
        const unsigned marker = byte(pos + 1);
        // Extra 0xff bytes may pad the space before a marker, so this moves on by one byte only.
        if (marker == 0xff) {
            ++pos;
            continue;
        }
        // These markers stand alone, with no length field to skip by.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
            pos += 2;
            continue;
        }
        const size_t length = be16(pos + 2);
        // Reaching the image data or the end before a frame header leaves the size unknown. The
        // length counts its own two bytes, so a value below 2 is malformed.
        if (marker == 0xd9 || marker == 0xda || length < 2 || pos + 2 + length > bytes.size()) return std::nullopt;
        if (marker == 0xee && length >= 7 && bytes.compare(pos + 4, 5, "Adobe") == 0) adobe = true;
        // The range 0xc0 to 0xcf holds the frame headers except for three codes: 0xc4 and 0xcc
        // define coding tables, and 0xc8 is reserved.
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame && length >= 8) {
            const uint32_t height = be16(pos + 5), width = be16(pos + 7);
            const unsigned components = byte(pos + 9);
            const char* space = components == 1 ? "/DeviceGray" : components == 3 ? "/DeviceRGB" : components == 4 ? "/DeviceCMYK" : nullptr;
            // A height of 0, which JPEG allows when the height is given after the scan, is refused
            // here too.
            if (!space || tooLarge(width, height)) return std::nullopt;
            spending.pixels(uint64_t(width) * height);  // the reader decodes them
            QPDFObjectHandle image = imageStream(pdf, bytes, width, height, space);
            image.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/DCTDecode"));
            // Adobe's four-component files store their inks inverted, so each channel's range is
            // turned round for the viewer.
            if (components == 4 && adobe) image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
            return Picture{image};
        }
        pos += 2 + length;
    }
    return std::nullopt;
}

// Uncompressed BMP of 1, 4, 8, 24 or 32 bits, bottom-up or top-down.
std::optional<Picture> bmp(QPDF& pdf, const std::string& bytes, Spending& spending) {
    // Little-endian, and 0 past the end, so header fields can be read without a check for each.
    const auto u16 = [&](size_t i) { return i + 2 <= bytes.size() ? unsigned(uint8_t(bytes[i])) | unsigned(uint8_t(bytes[i + 1])) << 8 : 0u; };
    const auto u32 = [&](size_t i) { return uint32_t(u16(i)) | uint32_t(u16(i + 2)) << 16; };
    if (bytes.size() < 54) return std::nullopt;
    const uint32_t dataAt = u32(10), headerSize = u32(14);
    const int32_t w = int32_t(u32(18)), h = int32_t(u32(22));
    const unsigned bits = u16(28), compression = u32(30);
    // INT32_MIN is refused because its negation, needed for a top-down height, does not fit in an
    // int32_t.
    if (w <= 0 || h == 0 || h == INT32_MIN || !(bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) return std::nullopt;
    if (!(compression == 0 || (compression == 3 && bits == 32))) return std::nullopt;
    const uint32_t width = uint32_t(w), height = uint32_t(h < 0 ? -h : h);
    if (tooLarge(width, height)) return std::nullopt;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits take 120 bits, which round up to 16 bytes.
    const size_t stride = (size_t(bits) * width + 31) / 32 * 4;
    // The offset is checked first, so the subtraction after it cannot wrap. This one test covers
    // each pixel read in the loop.
    if (dataAt > bytes.size() || stride * height > bytes.size() - dataAt) return std::nullopt;
    const size_t paletteAt = 14 + size_t(headerSize);
    // A stored count of 0 means the full palette, and larger counts are cut to it: 256 entries at
    // 8 bits.
    const uint32_t paletteSize = bits <= 8 ? (u32(46) ? std::min<uint32_t>(u32(46), 1u << bits) : 1u << bits) : 0;
    if (paletteAt + paletteSize * 4 > bytes.size()) return std::nullopt;
    spending.pixels(uint64_t(width) * height);
    spending.decoded(uint64_t(width) * height * 3);
    std::string rgb(size_t(width) * height * 3, '\0');
    for (uint32_t y = 0; y < height; ++y) {
        // A positive height means the last row is stored first: with 10 rows, output row 0 comes
        // from stored row 9.
        const size_t row = dataAt + stride * (h < 0 ? y : height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            char px[3];
            if (bits >= 24) {
                const size_t at = row + size_t(x) * (bits / 8);
                // Samples are stored blue first, so they are swapped into RGB; at 32 bits the
                // fourth byte is passed over.
                px[0] = bytes[at + 2], px[1] = bytes[at + 1], px[2] = bytes[at];
            } else {
                const size_t bit = size_t(x) * bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12:
                // byte 1, shift 8 - 4 - 4 = 0, so the low half is taken.
                const unsigned index = (uint8_t(bytes[row + bit / 8]) >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past a short palette takes the last entry instead of reading beyond it.
                const size_t at = paletteAt + std::min(index, paletteSize ? paletteSize - 1 : 0) * 4;
                px[0] = bytes[at + 2], px[1] = bytes[at + 1], px[2] = bytes[at];
            }
            std::memcpy(&rgb[(size_t(y) * width + x) * 3], px, 3);
        }
    }
    return Picture{imageStream(pdf, std::move(rgb), width, height, "/DeviceRGB")};
}

// A JBIG2 file as PDF's JBIG2Decode takes it: the file header, end-of-page and end-of-file
// segments left out, segments of no page in a globals stream, the size from the page information.
std::optional<Picture> jbig2(QPDF& pdf, const std::string& bytes, Spending& spending) {
    // Unlike the readers in bmp(), these do not check bounds, so each use needs a size test before
    // it.
    const auto u8 = [&](size_t i) { return unsigned(uint8_t(bytes[i])); };
    const auto u32 = [&](size_t i) { return (uint32_t(u8(i)) << 24) | (u8(i + 1) << 16) | (u8(i + 2) << 8) | u8(i + 3); };
    if (bytes.size() < 13) return std::nullopt;
    const bool sequential = (u8(8) & 1) != 0;
    // Bit 1 of the flags says the page count is unknown; its four bytes are then absent and the
    // segments start at 9 instead of 13.
    size_t pos = (u8(8) & 2) ? 9 : 13;
    struct Segment {
        size_t header, headerLength;
        uint32_t type, page, dataLength;
    };
    std::vector<Segment> segments;
    // 11 bytes is the shortest segment header: number 4, flags 1, reference count 1, page 1,
    // length 4.
    while (pos + 11 <= bytes.size() && segments.size() < 100000) {
        const size_t start = pos;
        const uint32_t number = u32(pos);
        const unsigned flags = u8(pos + 4);
        pos += 5;
        uint32_t referred = u8(pos) >> 5;
        // A count of 7 marks the long form: a 29-bit count, then one retention bit for each
        // reference and one for the segment itself. Ten references take 4 + 18 / 8 = 6 bytes.
        if (referred == 7) {
            if (pos + 4 > bytes.size()) return std::nullopt;
            referred = u32(pos) & 0x1fffffff;
            pos += 4 + (referred + 8) / 8;
        } else {
            pos += 1;
        }
        // The width of each reference depends on this segment's own number: one byte up to 256,
        // two up to 65536, four above.
        pos += size_t(referred) * (number <= 256 ? 1 : number <= 65536 ? 2 : 4);
        const size_t pageSize = (flags & 0x40) ? 4 : 1;
        if (pos + pageSize + 4 > bytes.size()) return std::nullopt;
        const uint32_t page = pageSize == 4 ? u32(pos) : u8(pos);
        pos += pageSize;
        const uint32_t length = u32(pos);
        pos += 4;
        if (length == 0xffffffff) return std::nullopt;  // an immediate region of unknown length
        segments.push_back({start, pos - start, flags & 0x3fu, page, length});
        // Sequential files put the data right after each header, so it is stepped over here.
        // Otherwise the next header follows directly, and `pos` ends up where the data begins.
        if (sequential) {
            if (length > bytes.size() - pos) return std::nullopt;
            pos += length;
        }
        if ((flags & 0x3f) == 51) break;  // end of file
    }
    std::string globals, data;
    uint32_t width = 0, height = 0;
    size_t dataAt = pos;  // random-access files: every segment's data after all headers, in order
    for (const Segment& s : segments) {
        const size_t at = sequential ? s.header + s.headerLength : dataAt;
        // The min() keeps the subtraction from wrapping when the running offset has already passed
        // the end.
        if (s.dataLength > bytes.size() - std::min(at, bytes.size())) return std::nullopt;
        // Must come before the skips below: a segment that is left out still occupies its data,
        // and the next one starts after it.
        if (!sequential) dataAt += s.dataLength;
        if (s.type == 49 || s.type == 51) continue;
        if (s.page > 1) continue;  // the first page only
        if (s.type == 48 && s.dataLength >= 8) width = u32(at), height = u32(at + 4);
        std::string& out = s.page == 0 ? globals : data;
        // Headers are copied unchanged with their data directly behind, so a random-access file
        // comes out in the sequential order the filter expects.
        out.append(bytes, s.header, s.headerLength);
        out.append(bytes, at, s.dataLength);
    }
    // Also catches a file with no page information, whose size is still 0, and one whose height is
    // given as unknown, 0xffffffff.
    if (tooLarge(width, height)) return std::nullopt;
    spending.pixels(uint64_t(width) * height);  // the reader decodes them
    QPDFObjectHandle image = imageStream(pdf, std::move(data), width, height, "/DeviceGray");
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
    dict.replaceKey("/Filter", QPDFObjectHandle::newName("/JBIG2Decode"));
    if (!globals.empty()) {
        QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
        parms.replaceKey("/JBIG2Globals", pdf.newStream(globals));
        dict.replaceKey("/DecodeParms", parms);
    }
    return Picture{image};
}

}  // namespace

// The leading bytes alone choose the decoder. Its answer is final: a damaged picture is not tried
// as another format.
std::optional<Picture> pictureOf(QPDF& pdf, const std::string& bytes, Spending& spending) {
    spending.checkTime();
    if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return png(pdf, bytes, spending);
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0) return jpeg(pdf, bytes, spending);
    if (bytes.size() >= 2 && bytes.compare(0, 2, "BM") == 0) return bmp(pdf, bytes, spending);
    if (bytes.size() >= 8 && bytes.compare(0, 8, "\x97JB2\r\n\x1a\n") == 0) return jbig2(pdf, bytes, spending);
    std::fprintf(stderr, "OFD picture: a format this converter does not draw (%zu bytes)\n", bytes.size());
    return std::nullopt;
}

}  // namespace tq::ofd
