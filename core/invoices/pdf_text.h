#pragma once
// The first page's text of a PDF with where each piece stands, read in the host (qpdf) for the
// page's printed fields: the page then needs no PDF renderer of its own to read them. Fonts whose
// codes cannot be mapped to characters here are left to the page, which reads such a page as before.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// A glyph, or a run of glyphs drawn one after another, on the page as a viewer shows it (its box,
// /Rotate applied), in points from the top-left corner: (x, y) is where the first glyph's baseline
// starts, `width` how far the run advances, `size` the font's size on the page. Whitespace is left out.
struct TextItem {
    std::string text;  // UTF-8
    double x = 0, y = 0, width = 0, size = 0;
};

// The first page's text running left to right, or nothing when some text on it is in a font whose
// codes this cannot map to characters or widths, or the page is too complex to read here. Never throws.
std::optional<std::vector<TextItem>> readFirstPageText(std::string_view pdfBytes);

}  // namespace tq
