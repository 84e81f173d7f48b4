/*
 * Encodes a one-channel, 8-bit image with libjpeg into memory and returns the bytes of the
 * finished JPEG file. Nothing touches the disk.
 */
#pragma once
// Grey JPEGs for the host tests, with an EXIF orientation where one is asked for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

#include "core/base/gray_image.h"

namespace tq::test {

inline std::string jpeg(const GrayImage& image, int quality = 90, int exifOrientation = 1) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Orientation 1 means upright, so no marker is written for it. libjpeg takes extra markers
    // only after jpeg_start_compress and before the first scanline, which fixes the place of this
    // block.
    if (exifOrientation != 1) {
        // "Exif\0\0", a little-endian TIFF header, one IFD entry: Orientation (0x0112), SHORT, 1.
        const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                      0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(exifOrientation), 0, 0, 0, 0, 0, 0, 0};
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
    }
    while (info.next_scanline < info.image_height) {
        // Rows lie exactly width bytes apart, so the pixels must be packed without padding.
        JSAMPROW row = const_cast<uint8_t*>(image.pixels.data()) + size_t(info.next_scanline) * image.width;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer was allocated by libjpeg and is not released by jpeg_destroy_compress, so it is
    // copied and then freed here.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

}  // namespace tq::test
