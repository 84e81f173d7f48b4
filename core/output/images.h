#pragma once
// Picture invoices as image XObjects in the merged document.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "core/output/geometry.h"

namespace tq {

bool isPNG(std::string_view bytes);
bool isJPEG(std::string_view bytes);

}  // namespace tq

namespace tq::output {

// A new image stream in `out` of 8 bits per component, its data still to be set.
QPDFObjectHandle imageDictionary(QPDF& out, uint32_t width, uint32_t height, const std::string& colourSpace);

// PNG pixels composited over white (as the page shows them), decoded only when the document is
// written; nothing when the PNG does not read.
std::optional<Drawable> pngDrawable(QPDF& out, std::shared_ptr<const std::string> bytes);

// JPEG bytes as they are, shown as their EXIF orientation says; nothing when the frame does not read.
std::optional<Drawable> jpegDrawable(QPDF& out, const std::string& bytes);

}  // namespace tq::output
