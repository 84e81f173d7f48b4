#pragma once
// The tables the PDF text reader maps codes with (pdf_text_tables.cpp); for pdf_text.cpp only.
#include <array>
#include <cstdint>
#include <span>

namespace tq::pdftext {

// A glyph name with its character and its widths in the standard fonts: Helvetica, Helvetica-Bold,
// Helvetica-Oblique, Helvetica-BoldOblique, Times-Roman, Times-Bold, Times-Italic, Times-BoldItalic
// (0 where the font has no such glyph; every Courier glyph is 600 wide).
struct GlyphName {
    const char* name;
    uint16_t unicode;
    uint16_t widths[8];
};
// The glyph names of the standard encodings, sorted by name.
extern const std::span<const GlyphName> kGlyphNames;

// A single-byte encoding's glyphs by code, as indexes into kGlyphNames; kNoGlyph where it has none.
constexpr uint16_t kNoGlyph = 0xFFFF;
extern const std::array<uint16_t, 256> kStandardEncoding;
extern const std::array<uint16_t, 256> kWinAnsiEncoding;
extern const std::array<uint16_t, 256> kMacRomanEncoding;

// A name that stands for one of the standard Latin fonts: 0–7 as GlyphName::widths, 8–11 Courier,
// Courier-Bold, Courier-Oblique, Courier-BoldOblique. Sorted by name.
struct StandardFont {
    const char* name;
    int font;
};
extern const std::span<const StandardFont> kStandardFonts;

// A code of the Unicode-keyed Adobe-GB1 CMaps that reads back, through its CID, as other characters
// (a Kangxi radical as its ideograph, a vertical form as its horizontal one); sorted by code.
struct GbOther {
    uint32_t code;
    char32_t text[2];  // one or two characters, 0 after the last
};
extern const std::span<const GbOther> kUniGbUcs2Other;
extern const std::span<const GbOther> kUniGbUtf16Other;

}  // namespace tq::pdftext
