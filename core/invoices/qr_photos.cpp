// A photo's or a scan's QR code for the host's reading: a JPEG decoded at a quarter or a half of its
// size first (libjpeg-turbo's scaled decode), full size only when that fails; a PNG with libpng.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "core/base/exif.h"
#include "core/invoices/qr_read_internal.h"

namespace tq::qr {

namespace {

// A picture turned as its EXIF orientation says, as the page shows it.
GrayImage oriented(GrayImage in, int orientation) {
    if (orientation <= 1 || orientation > 8) return in;
    const int w = in.width;
    const int h = in.height;
    const bool across = orientation >= 5;
    GrayImage out{across ? h : w, across ? w : h, std::vector<uint8_t>(in.pixels.size())};
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            out.pixels[size_t(y) * out.width + x] = in.pixels[size_t(sy) * w + sx];
        }
    }
    return out;
}

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1);
}

struct JpegPicture {
    GrayImage grey;
    int fullWidth = 0;
    int fullHeight = 0;
    int orientation = 1;
};

// Decodes a JPEG as grey at 1/`denominator` of its size (libjpeg-turbo scales while it decodes,
// which costs a fraction of the whole); `denominator` 0 reads the header alone. False when it does
// not decode.
bool decodeJpeg(std::string_view bytes, int denominator, JpegPicture& out) {
    jpeg_decompress_struct info;
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFailed;
    failure.manager.output_message = [](j_common_ptr) {};
    if (setjmp(failure.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    out.fullWidth = int(info.image_width);
    out.fullHeight = int(info.image_height);
    out.orientation = 1;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        const int o = exifOrientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
        if (o != 1) out.orientation = o;
    }
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (denominator == 0) {
        jpeg_destroy_decompress(&info);
        return true;
    }
    info.out_color_space = JCS_GRAYSCALE;
    info.scale_num = 1;
    info.scale_denom = unsigned(denominator);
    jpeg_start_decompress(&info);
    out.grey.width = int(info.output_width);
    out.grey.height = int(info.output_height);
    out.grey.pixels.resize(size_t(out.grey.width) * out.grey.height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.grey.pixels.data() + size_t(info.output_scanline) * out.grey.width;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// A picture is read at no less than this on its longest edge: the reduced decode's pixels still
// give a printed invoice's code modules of several pixels.
constexpr int kReducedReadEdge = 1600;

std::optional<Found> readPicture(const GrayImage& picture) {
    if (std::optional<Found> found = decodeCorner(picture)) return found;
    return decode(picture);
}

}  // namespace

QrReading readJpeg(std::string_view bytes) {
    QrReading reading;
    JpegPicture picture;
    if (!decodeJpeg(bytes, 0, picture)) return reading;
    const int longest = std::max(picture.fullWidth, picture.fullHeight);
    const bool across = picture.orientation >= 5;
    reading.pages.push_back({double(across ? picture.fullHeight : picture.fullWidth),
                             double(across ? picture.fullWidth : picture.fullHeight)});
    std::vector<int> denominators;
    for (int d : {4, 2}) {
        if (longest / d >= kReducedReadEdge) denominators.push_back(d);
    }
    if (denominators.size() == 2) denominators.erase(denominators.begin() + 1);  // the smaller one does
    denominators.push_back(1);
    for (int d : denominators) {
        JpegPicture decoded;
        if (!decodeJpeg(bytes, d, decoded)) return reading;
        const GrayImage shown = oriented(std::move(decoded.grey), decoded.orientation);
        if (std::optional<Found> found = readPicture(shown)) {
            reading.text = std::move(found->text);
            reading.turns = uprightTurns(found->dx, found->dy);
            reading.pass = d == 1 ? "picture" : "picture 1/" + std::to_string(d);
            return reading;
        }
    }
    return reading;
}

QrReading readPng(std::string_view bytes) {
    QrReading reading;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return reading;
    image.format = PNG_FORMAT_GRAY;
    GrayImage grey{int(image.width), int(image.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&image, &white, grey.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return reading;
    }
    reading.pages.push_back({double(grey.width), double(grey.height)});
    if (std::optional<Found> found = readPicture(grey)) {
        reading.text = std::move(found->text);
        reading.turns = uprightTurns(found->dx, found->dy);
        reading.pass = "picture";
    }
    return reading;
}

}  // namespace tq::qr
