#pragma once
// Text on the sheets the program draws itself (the summary sheet; any later strip of its own): vector
// text in one CJK font, of which the document embeds only the glyphs it uses, so that it prints the
// same on a machine without the font.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>

#include "core/base/error.h"

namespace tq {

// One run of text: its baseline at (x, y) in points from the sheet's top-left corner, y downwards;
// `align` says whether x is the run's left edge, centre or right edge.
struct SheetText {
    enum class Align { Left, Center, Right };
    double x = 0, y = 0, size = 10;
    std::string text;  // UTF-8
    Align align = Align::Left;
};

// The font sheet text is drawn in, read from the system's fonts once a document needs it.
class SheetFont {
public:
    // The first font found of the CJK fonts the program knows (Noto Sans CJK SC on Linux, which the
    // package depends on; 黑体 or 雅黑 on Windows). Fails with one Chinese sentence when none is there.
    static Result<SheetFont> load();
    // A font file (a collection's face `index`) of one's own choosing.
    static Result<SheetFont> fromFile(const std::string& path, unsigned index);

    // The width of `text` at `size` points.
    double width(std::string_view text, double size) const;

    // Embeds into `pdf` the glyphs of every text in `texts` as one Type 0 font with its widths and a
    // ToUnicode map (text stays text), and returns the font's dictionary.
    Result<QPDFObjectHandle> embed(QPDF& pdf, const std::vector<const SheetText*>& texts) const;

    // The page content that draws `texts` in black with the embedded font named `resource` ("/T0"),
    // on a sheet `sheetHeight` points high.
    std::string content(const std::vector<SheetText>& texts, const std::string& resource, double sheetHeight) const;

    struct Face;

private:
    std::shared_ptr<const Face> face_;
};

// The code points of UTF-8 text; a broken sequence reads as U+FFFD.
std::vector<uint32_t> codePoints(std::string_view utf8);

}  // namespace tq
