#pragma once
// The PDF text reader's pieces: the tables it maps codes with (pdf_text_latin_tables.cpp,
// pdf_text_gb_table.cpp), its bounds, numbers, characters and fonts (pdf_text_fonts.cpp); for the
// text reader only.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

#include "core/invoices/pdf_numbers.h"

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
// (a Kangxi radical as its ideograph, a vertical form as its horizontal one), and which of the two
// maps read it so; sorted by code (pdf_text_gb_table.cpp).
enum GbMaps : uint8_t { kUcs2 = 1, kUtf16 = 2, kBoth = kUcs2 | kUtf16 };
struct GbOther {
    uint32_t code;
    char32_t text[2];  // one or two characters, 0 after the last
    uint8_t maps;      // GbMaps
};
extern const std::span<const GbOther> kUniGbOther;


// ---- shared by the reader (pdf_text.cpp) and its fonts (pdf_text_fonts.cpp) ----------------------

// Thrown where the text cannot be read here: the page reads it another way.
struct Unreadable {};
[[noreturn]] inline void giveUp() { throw Unreadable{}; }


// What one page may cost before it is left to the page: a hostile file ends soon.
inline constexpr size_t kMaxContentBytes = 8u << 20;  // the page's and its forms' content, decoded, together
inline constexpr size_t kMaxOperators = 400'000;
inline constexpr size_t kMaxGlyphs = 200'000;         // shown, kept or not
inline constexpr size_t kMaxMapBytes = 4u << 20;       // all the fonts' CMaps, decoded, together
inline constexpr size_t kMaxMapEntries = 400'000;      // codes all the fonts' maps name together
inline constexpr size_t kMaxFonts = 256;
inline constexpr int kMaxFormDepth = 8;
inline constexpr std::chrono::milliseconds kMaxTime{2000};

struct Budget {
    size_t contentBytes = 0;
    size_t operators = 0;
    size_t glyphs = 0;
    size_t mapEntries = 0;
    size_t mapBytes = 0;
    size_t fonts = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

using pdf::Matrix;
using pdf::matrixOf;
using pdf::number;
using pdf::rectangle;
using pdf::then;
// A stream's decoded bytes; past `cap` the text is left to the page.
std::string streamBytes(QPDFObjectHandle stream, size_t cap);
bool isName(QPDFObjectHandle o, const char* name);

void appendUtf8(std::string& out, char32_t c);
std::u32string fromUtf16(std::string_view bytes);
bool isWhitespace(char32_t c);
bool isFormatMark(char32_t c);
void appendNormalized(std::string& out, char32_t c);
std::optional<char32_t> glyphNameUnicode(const std::string& name);

struct CodeRange {
    int bytes;
    uint32_t low, high;
};

// What a CMap stream says: its code lengths, CIDs (an encoding) or characters (a ToUnicode map).
struct CMap {
    std::vector<CodeRange> codespace;
    std::unordered_map<uint32_t, uint32_t> cids;
    std::unordered_map<uint32_t, std::u32string> text;
    bool vertical = false;
};

struct Glyph {
    std::u32string text;
    double width = 0;        // in text space units at size 1, before Tz
    bool singleByte32 = false;  // where word spacing applies
};

// A font as far as text needs it: how its strings split into codes, each code's characters and
// width. `usable` false: some of that cannot be known here, and text shown in it ends the reading.
struct Font {
    bool usable = false;
    bool type3 = false;
    Matrix fontMatrix{0.001, 0, 0, 0.001, 0, 0};
    std::array<double, 4> bbox{};

    enum class Codes { Single, Identity, UniGbUcs2, UniGbUtf16, Embedded } codes = Codes::Single;
    CMap encoding;  // Codes::Embedded

    bool hasToUnicode = false;
    std::unordered_map<uint32_t, std::u32string> toUnicode;
    std::array<char32_t, 256> fallback{};  // simple fonts: by their encoding, 0 where unknown

    std::unordered_map<uint32_t, double> widths;  // simple: by code; composite: by CID
    double defaultWidth = 0;

    // The glyphs of one shown string.
    std::vector<Glyph> glyphs(const std::string& bytes) const;

private:
    std::u32string textOf(uint32_t code) const;
    double widthOf(uint32_t code) const;
};

// The font a /Font dictionary describes, read as far as text needs it.
std::shared_ptr<Font> loadFont(QPDFObjectHandle dict, Budget& budget);

}  // namespace tq::pdftext
