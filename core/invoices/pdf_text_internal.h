#pragma once
// The tables the PDF text reader maps codes with (pdf_text_tables.cpp); for pdf_text.cpp only.
#include <array>
#include <cstdint>
#include <span>

namespace tq::pdftext {

// A single-byte encoding's characters by code, 0 where it has none.
extern const std::array<uint16_t, 256> kStandardEncoding;
extern const std::array<uint16_t, 256> kWinAnsiEncoding;
extern const std::array<uint16_t, 256> kMacRomanEncoding;

struct GlyphName {
    const char* name;
    uint16_t unicode;
};
// The glyph names of those encodings, sorted by name.
extern const std::span<const GlyphName> kGlyphNames;

// A code of the Unicode-keyed Adobe-GB1 CMaps that reads back, through its CID, as other characters
// (a Kangxi radical as its ideograph, a vertical form as its horizontal one); sorted by code.
struct GbOther {
    uint32_t code;
    char32_t text[2];  // one or two characters, 0 after the last
};
extern const std::span<const GbOther> kUniGbUcs2Other;
extern const std::span<const GbOther> kUniGbUtf16Other;

}  // namespace tq::pdftext
