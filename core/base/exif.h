#pragma once
// The EXIF orientation of a JPEG, which phone photos carry to say how they are shown.
#include <string_view>

namespace tq {

// The orientation (1 to 8) in an APP1 segment's body ("Exif\0\0" and the TIFF header on), or 1.
int exifOrientation(std::string_view app1Body);

}  // namespace tq
