#pragma once
// The host's QR reading draws a PDF's QR area with Qt PDF (see PdfAreaRenderer in core/base/gray_image.h).
#include <optional>
#include <string_view>

#include "core/base/gray_image.h"

namespace tq {

std::optional<GrayImage> renderPdfFirstPageArea(std::string_view pdf, double scale, double right, double bottom);

}  // namespace tq
