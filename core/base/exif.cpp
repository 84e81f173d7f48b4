/*
 * Finds the orientation tag in the first image directory of an EXIF block. A block that is
 * malformed, lacks the tag or holds a value outside 1 to 8 gives 1.
 */
#include "core/base/exif.h"

#include <cstddef>

namespace tq {

int exifOrientation(std::string_view body) {
    if (body.size() < 14 || body.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
    const std::string_view tiff = body.substr(6);
    const bool little = tiff.substr(0, 2) == "II";
    if (!little && tiff.substr(0, 2) != "MM") return 1;
    const auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(tiff[i])); };
    const auto u16 = [&](size_t i) { return little ? u8(i) | (u8(i + 1) << 8) : (u8(i) << 8) | u8(i + 1); };
    const auto u32 = [&](size_t i) { return little ? u16(i) | (u16(i + 2) << 16) : (u16(i) << 16) | u16(i + 2); };
    const size_t ifd = u32(4);
    if (ifd + 2 > tiff.size()) return 1;
    const size_t entries = u16(ifd);
    for (size_t k = 0; k < entries; ++k) {
        // Entries are 12 bytes each after a 2-byte count: with the directory at 8, entry 1 starts
        // at 8 + 2 + 12 = 22.
        const size_t at = ifd + 2 + k * 12;
        if (at + 12 > tiff.size()) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // Orientation, a SHORT
            const unsigned value = u16(at + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

}  // namespace tq
