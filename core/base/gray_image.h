#pragma once
// Grey pixels, 8 bits, one byte a pixel, rows from the top: what the host's QR reading works on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tq {

struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width × height
};

// Draws the part of a PDF's first page from its top-left corner to (right, bottom), fractions of
// the page as a viewer shows it (its /Rotate applied), at `scale` pixels a point, over white paper,
// with the annotations that print. Nothing when the document or the page does not draw. The desktop
// shell supplies it (the renderer is Qt's); it may be called from any thread.
using PdfAreaRenderer =
    std::function<std::optional<GrayImage>(std::string_view pdf, double scale, double right, double bottom)>;

}  // namespace tq
