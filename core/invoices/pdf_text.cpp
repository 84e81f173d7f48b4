// The first page's text with its places, read with qpdf the way the page's PDF renderer lays it out
// (PDF.js's text content at scale 1), so that the printed fields come out the same from either.
// Only what maps to characters without doubt is read: a font this cannot map leaves the whole page to
// the renderer, which has every font's tables.
#include "core/invoices/pdf_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "core/invoices/pdf_text_internal.h"
#include "core/invoices/qr_read_internal.h"

namespace tq {

namespace {

using namespace pdftext;

// Thrown where the text cannot be read here: the page reads it another way.
struct Unreadable {};
[[noreturn]] void giveUp() { throw Unreadable{}; }

// What one page may cost before it is left to the page: a hostile file ends soon.
constexpr size_t kMaxContentBytes = 8u << 20;  // the page's and its forms' content, decoded, together
constexpr size_t kMaxOperators = 400'000;
constexpr size_t kMaxGlyphs = 200'000;         // shown, kept or not
constexpr size_t kMaxMapBytes = 4u << 20;       // all the fonts' CMaps, decoded, together
constexpr size_t kMaxMapEntries = 400'000;      // codes all the fonts' maps name together
constexpr size_t kMaxFonts = 256;
constexpr int kMaxFormDepth = 8;
constexpr std::chrono::milliseconds kMaxTime{2000};

struct Budget {
    size_t contentBytes = 0;
    size_t operators = 0;
    size_t glyphs = 0;
    size_t mapEntries = 0;
    size_t mapBytes = 0;
    size_t fonts = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// ---- numbers and matrices ----------------------------------------------------------------------

struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m then n (PDF's row vectors: a point is p × m × n).
Matrix then(const Matrix& m, const Matrix& n) {
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

std::optional<double> number(QPDFObjectHandle value) {
    double v = 0;
    if (!value.getValueAsNumber(v) || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<Matrix> matrixOf(const std::vector<QPDFObjectHandle>& numbers) {
    if (numbers.size() != 6) return std::nullopt;
    double v[6];
    for (size_t i = 0; i < 6; ++i) {
        std::optional<double> n = number(numbers[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::optional<std::array<double, 4>> rectangle(QPDFObjectHandle box) {
    if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> r{};
    for (int i = 0; i < 4; ++i) {
        std::optional<double> v = number(box.getArrayItem(i));
        if (!v) return std::nullopt;
        r[size_t(i)] = *v;
    }
    return std::array<double, 4>{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

// ---- stream data, bounded ----------------------------------------------------------------------

// Collects a stream's decoded bytes and stops past a limit (a small stream may unpack to gigabytes).
class Capped : public Pipeline {
public:
    Capped(std::string& out, size_t cap) : Pipeline("capped", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - std::min(cap_, out_.size())) {
            over = true;
            throw std::length_error("stream too large");
        }
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    bool over = false;

private:
    std::string& out_;
    size_t cap_;
};

std::string streamBytes(QPDFObjectHandle stream, size_t cap) {
    if (!stream.isStream()) giveUp();
    std::string out;
    Capped sink(out, cap);
    bool done = false;
    try {
        done = stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false);
    } catch (const std::exception&) {
        done = false;
    }
    if (!done || sink.over) giveUp();
    return out;
}

// ---- characters ----------------------------------------------------------------------------------

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-16BE as maps give it; an odd byte count reads as if it began with a zero byte.
std::u32string fromUtf16(std::string_view bytes) {
    std::string padded;
    if (bytes.size() % 2) {
        padded = std::string(1, '\0') + std::string(bytes);
        bytes = padded;
    }
    std::u32string out;
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const uint32_t w1 = uint32_t(uint8_t(bytes[k])) << 8 | uint8_t(bytes[k + 1]);
        if ((w1 & 0xF800) != 0xD800 || k + 3 >= bytes.size()) {
            out += char32_t(w1);
            continue;
        }
        k += 2;
        const uint32_t w2 = uint32_t(uint8_t(bytes[k])) << 8 | uint8_t(bytes[k + 1]);
        out += char32_t(((w1 & 0x3FF) << 10) + (w2 & 0x3FF) + 0x10000);
    }
    return out;
}

// Whitespace as the renderer tells it (JavaScript's \s): not an item, only an advance.
bool isWhitespace(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Format marks the renderer leaves out of its text.
bool isFormatMark(char32_t c) {
    return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064);
}

// The compatibility characters the renderer writes in their plain form (ligatures, µ, Ω).
void appendNormalized(std::string& out, char32_t c) {
    static const std::map<char32_t, const char*> plain = {
        {0xB5, "\u03BC"}, {0x37E, ";"}, {0x2126, "\u03A9"}, {0xFB00, "ff"}, {0xFB01, "fi"}, {0xFB02, "fl"},
        {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "\u017Ft"}, {0xFB06, "st"},
    };
    if (c == 0xB5 || c == 0x37E || c == 0x2126 || (c >= 0xFB00 && c <= 0xFB06)) {
        out += plain.at(c);
        return;
    }
    appendUtf8(out, c);
}

// A glyph name's character: the Latin names of the standard encodings, uniXXXX and uXXXX[XX].
std::optional<char32_t> glyphNameUnicode(const std::string& name) {
    auto found = std::lower_bound(kGlyphNames.begin(), kGlyphNames.end(), name,
                                  [](const GlyphName& g, const std::string& n) { return std::strcmp(g.name, n.c_str()) < 0; });
    if (found != kGlyphNames.end() && name == found->name) return found->unicode;
    std::string hex;
    if (name.size() == 7 && name.rfind("uni", 0) == 0) hex = name.substr(3);
    else if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') hex = name.substr(1);
    else return std::nullopt;
    uint32_t value = 0;
    for (char ch : hex) {
        if (ch >= '0' && ch <= '9') value = value * 16 + uint32_t(ch - '0');
        else if (ch >= 'A' && ch <= 'F') value = value * 16 + uint32_t(ch - 'A' + 10);
        else return std::nullopt;  // the renderer reads upper-case hex digits only
    }
    if (value == 0 || value > 0x10FFFF) return std::nullopt;
    return char32_t(value);
}

// ---- CMaps ---------------------------------------------------------------------------------------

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

class CMapReader {
public:
    CMapReader(std::string_view data, Budget& budget) : s_(data), budget_(budget) {}

    CMap read() {
        CMap map;
        std::string previous;
        while (true) {
            Token t = next();
            if (t.kind == Kind::End) break;
            if (t.kind == Kind::Name && t.text == "WMode") {
                Token mode = next();
                map.vertical = mode.kind == Kind::Word && mode.text == "1";
                continue;
            }
            if (t.kind != Kind::Word) continue;
            if (t.text == "usecmap") giveUp();
            if (t.text == "begincodespacerange") {
                for (Token lo = next(); lo.kind == Kind::Hex; lo = next()) {
                    Token hi = next();
                    if (hi.kind != Kind::Hex || lo.text.size() != hi.text.size() || lo.text.empty() || lo.text.size() > 4) giveUp();
                    map.codespace.push_back({int(lo.text.size()), code(lo), code(hi)});
                }
            } else if (t.text == "beginbfchar") {
                for (Token src = next(); src.kind == Kind::Hex; src = next()) {
                    Token dst = next();
                    if (dst.kind != Kind::Hex) giveUp();
                    put(map.text, code(src), fromUtf16(dst.text));
                }
            } else if (t.text == "beginbfrange") {
                for (Token lo = next(); lo.kind == Kind::Hex; lo = next()) {
                    Token hi = next();
                    if (hi.kind != Kind::Hex) giveUp();
                    const uint32_t from = code(lo), to = code(hi);
                    if (to < from) continue;
                    spend(uint64_t(to) - from + 1);
                    Token dst = next();
                    if (dst.kind == Kind::Hex) {
                        std::string value = dst.text;
                        if (value.empty()) giveUp();
                        for (uint64_t c = from; c <= to; ++c) {
                            map.text[uint32_t(c)] = fromUtf16(value);
                            increment(value);
                        }
                    } else if (dst.kind == Kind::ArrayOpen) {
                        uint64_t c = from;
                        for (Token item = next(); item.kind == Kind::Hex; item = next(), ++c)
                            if (c <= to) map.text[uint32_t(c)] = fromUtf16(item.text);
                    } else {
                        giveUp();
                    }
                }
            } else if (t.text == "begincidrange") {
                for (Token lo = next(); lo.kind == Kind::Hex; lo = next()) {
                    Token hi = next();
                    Token cid = next();
                    if (hi.kind != Kind::Hex || cid.kind != Kind::Word) giveUp();
                    const uint32_t from = code(lo), to = code(hi);
                    const uint32_t first = cidOf(cid);
                    if (to < from) continue;
                    spend(uint64_t(to) - from + 1);
                    for (uint64_t c = from; c <= to; ++c) map.cids[uint32_t(c)] = first + uint32_t(c - from);
                }
            } else if (t.text == "begincidchar") {
                for (Token src = next(); src.kind == Kind::Hex; src = next()) {
                    Token cid = next();
                    if (cid.kind != Kind::Word) giveUp();
                    spend(1);
                    map.cids[code(src)] = cidOf(cid);
                }
            }
        }
        return map;
    }

private:
    enum class Kind { Hex, Name, Word, ArrayOpen, ArrayClose, Other, End };
    struct Token {
        Kind kind;
        std::string text;  // a hex string's bytes, a name without its slash, a word
    };

    static bool delimiter(char c) { return std::strchr("()<>[]{}/%", c) != nullptr; }
    static bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

    Token next() {
        while (pos_ < s_.size()) {
            if (space(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '%') {
                while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
        if (pos_ >= s_.size()) return {Kind::End, {}};
        const char c = s_[pos_];
        if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
            pos_ += 2;
            return {Kind::Other, "<<"};
        }
        if (c == '>' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
            pos_ += 2;
            return {Kind::Other, ">>"};
        }
        if (c == '<') {
            ++pos_;
            std::string digits;
            while (pos_ < s_.size() && s_[pos_] != '>') {
                if (std::isxdigit(uint8_t(s_[pos_]))) digits += s_[pos_];
                ++pos_;
            }
            ++pos_;
            if (digits.size() % 2) digits += '0';
            std::string bytes;
            for (size_t i = 0; i < digits.size(); i += 2) bytes += char(std::stoi(digits.substr(i, 2), nullptr, 16));
            return {Kind::Hex, bytes};
        }
        if (c == '[') {
            ++pos_;
            return {Kind::ArrayOpen, {}};
        }
        if (c == ']') {
            ++pos_;
            return {Kind::ArrayClose, {}};
        }
        if (c == '(') {
            // A literal string: skipped whole (nested parentheses, escapes).
            int depth = 0;
            for (; pos_ < s_.size(); ++pos_) {
                if (s_[pos_] == '\\') ++pos_;
                else if (s_[pos_] == '(') ++depth;
                else if (s_[pos_] == ')' && --depth == 0) break;
            }
            ++pos_;
            return {Kind::Other, {}};
        }
        if (c == '/') ++pos_;
        const size_t start = pos_;
        while (pos_ < s_.size() && !space(s_[pos_]) && !delimiter(s_[pos_])) ++pos_;
        if (pos_ == start && c != '/') {
            ++pos_;  // a stray delimiter
            return {Kind::Other, {}};
        }
        return {c == '/' ? Kind::Name : Kind::Word, std::string(s_.substr(start, pos_ - start))};
    }

    static uint32_t code(const Token& hex) {
        if (hex.text.empty() || hex.text.size() > 4) giveUp();
        uint32_t v = 0;
        for (char b : hex.text) v = v << 8 | uint8_t(b);
        return v;
    }

    static uint32_t cidOf(const Token& word) {
        char* end = nullptr;
        const long v = std::strtol(word.text.c_str(), &end, 10);
        if (end == word.text.c_str() || *end != '\0' || v < 0 || v > 0xFFFF) giveUp();
        return uint32_t(v);
    }

    // The next value of a bfrange: its last byte up by one, a carry into the byte before.
    static void increment(std::string& value) {
        const size_t last = value.size() - 1;
        if (uint8_t(value[last]) == 0xFF && last > 0) {
            value[last - 1] = char(uint8_t(value[last - 1]) + 1);
            value[last] = 0;
        } else {
            value[last] = char(uint8_t(value[last]) + 1);
        }
    }

    void spend(uint64_t entries) {
        if (entries > kMaxMapEntries - std::min(kMaxMapEntries, budget_.mapEntries)) giveUp();
        budget_.mapEntries += size_t(entries);
    }

    void put(std::unordered_map<uint32_t, std::u32string>& to, uint32_t c, std::u32string value) {
        spend(1);
        to[c] = std::move(value);
    }

    std::string_view s_;
    size_t pos_ = 0;
    Budget& budget_;
};

// ---- fonts ---------------------------------------------------------------------------------------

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
    std::vector<Glyph> glyphs(const std::string& bytes) const {
        std::vector<Glyph> out;
        size_t i = 0;
        while (i < bytes.size()) {
            uint32_t code = 0;
            int length = 1;
            const auto byteAt = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
            switch (codes) {
                case Codes::Single:
                    code = byteAt(i);
                    break;
                case Codes::Identity:
                case Codes::UniGbUcs2:
                case Codes::UniGbUtf16:
                    if (i + 1 >= bytes.size()) giveUp();
                    code = byteAt(i) << 8 | byteAt(i + 1);
                    length = 2;
                    if (codes == Codes::UniGbUtf16 && (code & 0xFC00) == 0xD800) {
                        if (i + 3 >= bytes.size()) giveUp();
                        code = code << 16 | byteAt(i + 2) << 8 | byteAt(i + 3);
                        length = 4;
                    }
                    break;
                case Codes::Embedded: {
                    bool found = false;
                    for (int n = 1; n <= 4 && !found && i + size_t(n) <= bytes.size(); ++n) {
                        code = code << 8 | byteAt(i + size_t(n) - 1);
                        for (const CodeRange& r : encoding.codespace) {
                            if (r.bytes == n && code >= r.low && code <= r.high) {
                                found = true;
                                length = n;
                                break;
                            }
                        }
                    }
                    if (!found) giveUp();
                    break;
                }
            }
            i += size_t(length);
            out.push_back({textOf(code), widthOf(code), length == 1 && code == 32});
        }
        return out;
    }

private:
    std::u32string textOf(uint32_t code) const {
        if (hasToUnicode) {
            auto it = toUnicode.find(code);
            if (it != toUnicode.end() && !it->second.empty()) return it->second;
        }
        if (codes == Codes::Single) {
            if (code < 256 && fallback[code]) return std::u32string(1, fallback[code]);
            giveUp();
        }
        if (codes == Codes::UniGbUcs2 || codes == Codes::UniGbUtf16) {
            if (code < 0x20) giveUp();
            const std::span<const GbOther> others = codes == Codes::UniGbUcs2 ? kUniGbUcs2Other : kUniGbUtf16Other;
            auto other = std::lower_bound(others.begin(), others.end(), code,
                                          [](const GbOther& g, uint32_t c) { return g.code < c; });
            if (other != others.end() && other->code == code) {
                std::u32string text(1, other->text[0]);
                if (other->text[1]) text += other->text[1];
                return text;
            }
            if (code > 0xFFFF) {
                const std::string units{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
                return fromUtf16(units);
            }
            return std::u32string(1, char32_t(code));
        }
        giveUp();
    }

    double widthOf(uint32_t code) const {
        uint32_t key = code;
        if (codes == Codes::UniGbUcs2 || codes == Codes::UniGbUtf16) {
            // The Latin half of Adobe-GB1 (CIDs 1–95) is ASCII's; other codes' CIDs are not known here,
            // so the font is read only where /W gives them the default width (checked on loading).
            if (code >= 0x20 && code <= 0x7E) key = code - 31;
            else if (code == 0xA0 && codes == Codes::UniGbUtf16) key = 1;
            else return defaultWidth * fontMatrix.a;
        } else if (codes == Codes::Embedded) {
            auto it = encoding.cids.find(code);
            if (it != encoding.cids.end()) key = it->second;
        }
        auto it = widths.find(key);
        return (it == widths.end() ? defaultWidth : it->second) * fontMatrix.a;
    }
};

bool isName(QPDFObjectHandle o, const char* name) { return o.isName() && o.getName() == name; }

// /W of a CID font, both forms, as the renderer reads it.
void readCidWidths(QPDFObjectHandle w, Font& font) {
    if (!w.isArray()) return;
    const int n = w.getArrayNItems();
    for (int i = 0; i + 1 < n;) {
        QPDFObjectHandle first = w.getArrayItem(i++);
        if (!first.isInteger()) break;
        int64_t start = first.getIntValue();
        QPDFObjectHandle second = w.getArrayItem(i);
        if (second.isArray()) {
            for (QPDFObjectHandle item : second.aitems()) {
                if (std::optional<double> v = number(item); v && start >= 0 && start <= 0xFFFF) font.widths[uint32_t(start)] = *v;
                ++start;
            }
            ++i;
        } else if (second.isInteger()) {
            if (i + 1 >= n) break;
            std::optional<double> v = number(w.getArrayItem(i + 1));
            i += 2;
            if (!v) continue;
            const int64_t end = std::min<int64_t>(second.getIntValue(), 0xFFFF);
            if (end - start > 0xFFFF) giveUp();
            for (int64_t c = std::max<int64_t>(start, 0); c <= end; ++c) font.widths[uint32_t(c)] = *v;
        } else {
            break;
        }
    }
}

CMap readCMap(QPDFObjectHandle stream, Budget& budget) {
    const std::string data = streamBytes(stream, kMaxMapBytes - std::min(kMaxMapBytes, budget.mapBytes));
    budget.mapBytes += data.size();
    return CMapReader(data, budget).read();
}

// The renderer's fonts named for symbols, whose codes mean no letters.
bool symbolsFontName(std::string name) {
    if (const size_t plus = name.find('+'); plus == 7) name = name.substr(plus + 1);
    for (const char* symbols : {"/Symbol", "/ZapfDingbats", "/Dingbats", "/Wingdings"})
        if (name.rfind(symbols, 0) == 0) return true;
    return false;
}

int64_t fontFlags(QPDFObjectHandle descriptor) {
    // A font without a descriptor is one of the reader's own Latin fonts to the renderer.
    if (!descriptor.isDictionary()) return 32;
    QPDFObjectHandle flags = descriptor.getKey("/Flags");
    return flags.isInteger() ? flags.getIntValue() : 0;
}

uint16_t glyphIndex(const std::string& name) {
    auto found = std::lower_bound(kGlyphNames.begin(), kGlyphNames.end(), name,
                                  [](const GlyphName& g, const std::string& n) { return std::strcmp(g.name, n.c_str()) < 0; });
    return found != kGlyphNames.end() && name == found->name ? uint16_t(found - kGlyphNames.begin()) : kNoGlyph;
}

// A simple font's characters by code where no ToUnicode map gives them (its base encoding and
// /Differences, as the renderer takes them; a code left at 0 is not read here), and, for a standard
// font drawn without /Widths, its widths by the glyph names its codes stand for.
void readSimpleEncoding(QPDFObjectHandle dict, const std::string& subtype, QPDFObjectHandle descriptor, bool hasWidths,
                        Font& font) {
    QPDFObjectHandle encoding = dict.getKey("/Encoding");
    QPDFObjectHandle baseName = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
    const std::array<uint16_t, 256>* base = nullptr;
    if (isName(baseName, "/WinAnsiEncoding")) base = &kWinAnsiEncoding;
    else if (isName(baseName, "/MacRomanEncoding")) base = &kMacRomanEncoding;
    const bool embedded = descriptor.isDictionary() && (descriptor.hasKey("/FontFile") || descriptor.hasKey("/FontFile2") ||
                                                        descriptor.hasKey("/FontFile3"));
    QPDFObjectHandle baseFontValue = dict.getKey("/BaseFont");
    const std::string baseFont = baseFontValue.isName() ? baseFontValue.getName().substr(1) : "";
    if (symbolsFontName("/" + baseFont)) {
        if (!hasWidths) font.usable = false;
        return;
    }
    const int64_t flags = fontFlags(descriptor);
    // The encoding the renderer falls back on: for the characters only where the reader supplies the
    // font (an embedded one has its own); one marked symbolic has codes of its own.
    const std::array<uint16_t, 256>* defaults =
        base ? base : (flags & 4) ? &kMacRomanEncoding : subtype == "/TrueType" && !(flags & 32) ? &kWinAnsiEncoding : &kStandardEncoding;
    const std::array<uint16_t, 256>* characters = base ? base : !embedded && !(flags & 4) ? defaults : nullptr;
    std::array<uint16_t, 256> differences;
    differences.fill(kNoGlyph);
    std::array<bool, 256> differs{};
    if (characters) {
        for (size_t c = 0; c < 256; ++c) font.fallback[c] = (*characters)[c] == kNoGlyph ? 0 : kGlyphNames[(*characters)[c]].unicode;
    }
    QPDFObjectHandle list = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle::newNull();
    if (list.isArray()) {
        int64_t code = 0;
        for (QPDFObjectHandle item : list.aitems()) {
            if (item.isInteger()) {
                code = item.getIntValue();
            } else if (item.isName()) {
                const std::string name = item.getName().substr(1);
                if (code >= 0 && code < 256 && name != ".notdef") {
                    std::optional<char32_t> c = glyphNameUnicode(name);
                    font.fallback[size_t(code)] = c ? *c : 0;
                    differences[size_t(code)] = glyphIndex(name);
                    differs[size_t(code)] = true;
                }
                ++code;
            } else {
                break;
            }
        }
    }
    if (hasWidths) {
        // A font without a descriptor takes its standard font's default width for codes /Widths lacks.
        if (!descriptor.isDictionary()) {
            std::string name = baseFont;
            std::replace(name.begin(), name.end(), ',', '-');
            std::replace(name.begin(), name.end(), '_', '-');
            auto standard = std::find_if(kStandardFonts.begin(), kStandardFonts.end(), [&](const StandardFont& f) { return name == f.name; });
            if (standard != kStandardFonts.end() && standard->font >= 8) font.defaultWidth = 600;
        }
        return;
    }
    // No /Widths: the standard font's own metrics, as the renderer takes them; another font's are
    // not known here.
    std::string name = baseFont;
    if (!descriptor.isDictionary()) {
        std::replace(name.begin(), name.end(), ',', '-');
        std::replace(name.begin(), name.end(), '_', '-');
    }
    auto standard = std::lower_bound(kStandardFonts.begin(), kStandardFonts.end(), name,
                                     [](const StandardFont& f, const std::string& n) { return std::strcmp(f.name, n.c_str()) < 0; });
    if (standard == kStandardFonts.end() || name != standard->name) {
        font.usable = false;
        return;
    }
    const int which = standard->font;
    font.defaultWidth = which >= 8 ? 600 : 0;
    if (which >= 8) return;
    for (size_t c = 0; c < 256; ++c) {
        const uint16_t named = differs[c] ? differences[c] : kNoGlyph;
        if (named != kNoGlyph && kGlyphNames[named].widths[which]) {
            font.widths[uint32_t(c)] = kGlyphNames[named].widths[which];
        } else if ((*defaults)[c] != kNoGlyph && kGlyphNames[(*defaults)[c]].widths[which]) {
            font.widths[uint32_t(c)] = kGlyphNames[(*defaults)[c]].widths[which];
        }
    }
}

std::shared_ptr<Font> loadFont(QPDFObjectHandle dict, Budget& budget) {
    auto font = std::make_shared<Font>();
    if (++budget.fonts > kMaxFonts) giveUp();
    if (!dict.isDictionary()) return font;
    QPDFObjectHandle subtypeValue = dict.getKey("/Subtype");
    const std::string subtype = subtypeValue.isName() ? subtypeValue.getName() : "";
    QPDFObjectHandle toUnicode = dict.getKey("/ToUnicode");
    if (toUnicode.isStream()) {
        font->toUnicode = readCMap(toUnicode, budget).text;
        font->hasToUnicode = !font->toUnicode.empty();
    }
    if (subtype == "/Type0") {
        QPDFObjectHandle descendants = dict.getKey("/DescendantFonts");
        QPDFObjectHandle cidFont = descendants.isArray() && descendants.getArrayNItems() > 0 ? descendants.getArrayItem(0) : descendants;
        if (!cidFont.isDictionary()) return font;
        QPDFObjectHandle encoding = dict.getKey("/Encoding");
        if (isName(encoding, "/Identity-H")) {
            font->codes = Font::Codes::Identity;
            if (!font->hasToUnicode) return font;
        } else if (isName(encoding, "/UniGB-UCS2-H")) {
            font->codes = Font::Codes::UniGbUcs2;
        } else if (isName(encoding, "/UniGB-UTF16-H")) {
            font->codes = Font::Codes::UniGbUtf16;
        } else if (encoding.isStream()) {
            font->codes = Font::Codes::Embedded;
            font->encoding = readCMap(encoding, budget);
            if (font->encoding.vertical || font->encoding.codespace.empty() || !font->hasToUnicode) return font;
        } else {
            return font;  // other predefined CMaps, vertical writing
        }
        QPDFObjectHandle dw = cidFont.getKey("/DW");
        font->defaultWidth = dw.isNumber() ? std::ceil(number(dw).value_or(1000)) : 1000;
        readCidWidths(cidFont.getKey("/W"), *font);
        if (font->codes == Font::Codes::UniGbUcs2 || font->codes == Font::Codes::UniGbUtf16) {
            for (const auto& [cid, width] : font->widths)
                if ((cid < 1 || cid > 95) && width != font->defaultWidth) return font;
        }
        font->usable = true;
        return font;
    }
    if (subtype != "/Type1" && subtype != "/MMType1" && subtype != "/TrueType" && subtype != "/Type3") return font;
    QPDFObjectHandle descriptor = dict.getKey("/FontDescriptor");
    if (subtype == "/Type3") {
        font->type3 = true;
        QPDFObjectHandle fm = dict.getKey("/FontMatrix");
        std::optional<Matrix> m = fm.isArray() ? matrixOf(fm.getArrayAsVector()) : std::nullopt;
        std::optional<std::array<double, 4>> box = rectangle(dict.getKey("/FontBBox"));
        // Glyph boxes of their own stand in for an empty font box in the renderer: not followed here.
        if (!m || !box || (*box)[2] <= (*box)[0] || (*box)[3] <= (*box)[1]) return font;
        font->fontMatrix = *m;
        font->bbox = *box;
    }
    QPDFObjectHandle widths = dict.getKey("/Widths");
    if (!widths.isArray() && font->type3) return font;
    if (widths.isArray()) {
        QPDFObjectHandle firstChar = dict.getKey("/FirstChar");
        int64_t code = firstChar.isInteger() ? firstChar.getIntValue() : 0;
        for (QPDFObjectHandle w : widths.aitems()) {
            if (std::optional<double> v = number(w); v && code >= 0 && code < 256) font->widths[uint32_t(code)] = *v;
            ++code;
        }
        QPDFObjectHandle missing = descriptor.isDictionary() ? descriptor.getKey("/MissingWidth") : QPDFObjectHandle::newNull();
        font->defaultWidth = number(missing).value_or(0);
    }
    if (!font->type3) {
        // Widths are in thousandths of the size whatever the font program's matrix says.
        font->fontMatrix = Matrix{0.001, 0, 0, 0.001, 0, 0};
    }
    font->usable = true;
    readSimpleEncoding(dict, subtype, descriptor, widths.isArray(), *font);
    return font;
}

// ---- the content ---------------------------------------------------------------------------------

struct Page {
    Matrix viewport;             // default user space → the page as shown, top-down
    std::array<double, 4> view;  // the shown box in default user space
};

struct GraphicsState {
    Matrix ctm;
    std::shared_ptr<Font> font;
    double fontSize = 0;
    double charSpacing = 0, wordSpacing = 0, horizontalScale = 1, leading = 0, rise = 0;
    Matrix textMatrix, lineMatrix;
};

class TextReader : public QPDFObjectHandle::ParserCallbacks {
public:
    TextReader(QPDF& pdf, const Page& page, Budget& budget, std::map<QPDFObjGen, std::shared_ptr<Font>>& fonts,
               std::vector<TextItem>& items)
        : pdf_(pdf), page_(page), budget_(budget), fonts_(fonts), items_(items) {}

    // Reads a content stream (or the page's streams, joined) drawn with `resources` from `state`.
    void read(const std::string& content, QPDFObjectHandle resources, const GraphicsState& state, int depth) {
        Frame frame{resources, depth};
        frames_.push_back(frame);
        state_ = state;
        saved_.clear();
        QPDFObjectHandle::parseContentStream(pdf_.newStream(content), this);
        frames_.pop_back();
    }

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            if (operands_.size() < 64) operands_.push_back(object);
            return;
        }
        if (++budget_.operators > kMaxOperators) giveUp();
        if ((budget_.operators & 1023) == 0 && std::chrono::steady_clock::now() - budget_.started > kMaxTime) giveUp();
        const std::string op = object.getOperatorValue();
        operate(op);
        operands_.clear();
    }

    void handleEOF() override {}

private:
    struct Frame {
        QPDFObjectHandle resources;
        int depth;
    };

    double arg(size_t i) const {
        if (i >= operands_.size()) return 0;
        return number(operands_[i]).value_or(0);
    }
    bool args(size_t n) const { return operands_.size() >= n; }

    void moveLine(double tx, double ty) {
        state_.lineMatrix = then(Matrix{1, 0, 0, 1, tx, ty}, state_.lineMatrix);
        state_.textMatrix = state_.lineMatrix;
    }

    void operate(const std::string& op) {
        GraphicsState& s = state_;
        if (op == "q") {
            if (saved_.size() < 256) saved_.push_back(s);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                s = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (std::optional<Matrix> m = matrixOf(operands_)) s.ctm = then(*m, s.ctm);
        } else if (op == "BT") {
            s.textMatrix = s.lineMatrix = Matrix{};
        } else if (op == "Tf" && args(2)) {
            std::shared_ptr<Font> font = fontNamed(operands_[0]);
            if (font != s.font || arg(1) != s.fontSize) runOpen_ = false;
            s.fontSize = arg(1);
            s.font = std::move(font);
        } else if (op == "Tc" && args(1)) {
            s.charSpacing = arg(0);
        } else if (op == "Tw" && args(1)) {
            s.wordSpacing = arg(0);
        } else if (op == "Tz" && args(1)) {
            s.horizontalScale = arg(0) / 100;
        } else if (op == "TL" && args(1)) {
            s.leading = arg(0);
        } else if (op == "Ts" && args(1)) {
            s.rise = arg(0);
        } else if (op == "Td" && args(2)) {
            moveLine(arg(0), arg(1));
        } else if (op == "TD" && args(2)) {
            s.leading = -arg(1);
            moveLine(arg(0), arg(1));
        } else if (op == "Tm" && args(6)) {
            if (std::optional<Matrix> m = matrixOf(operands_)) s.textMatrix = s.lineMatrix = *m;
        } else if (op == "T*") {
            moveLine(0, -s.leading);
        } else if (op == "Tj" && args(1)) {
            show(operands_[0]);
        } else if (op == "'" && args(1)) {
            moveLine(0, -s.leading);
            show(operands_[0]);
        } else if (op == "\"" && args(3)) {
            s.wordSpacing = arg(0);
            s.charSpacing = arg(1);
            moveLine(0, -s.leading);
            show(operands_[2]);
        } else if (op == "TJ" && args(1) && operands_[0].isArray()) {
            for (QPDFObjectHandle item : operands_[0].aitems()) {
                if (item.isString()) {
                    show(item);
                } else if (std::optional<double> n = number(item)) {
                    s.textMatrix = then(Matrix{1, 0, 0, 1, -*n / 1000 * s.fontSize * s.horizontalScale, 0}, s.textMatrix);
                }
            }
        } else if (op == "Do" && args(1) && operands_[0].isName()) {
            drawForm(operands_[0].getName());
        } else if (op == "gs" && args(1) && operands_[0].isName()) {
            // A font set through a graphics state is not followed here.
            QPDFObjectHandle states = resource("/ExtGState");
            QPDFObjectHandle gs = states.isDictionary() ? states.getKey(operands_[0].getName()) : QPDFObjectHandle::newNull();
            if (gs.isDictionary() && gs.hasKey("/Font")) giveUp();
        }
    }

    QPDFObjectHandle resource(const char* kind) const {
        QPDFObjectHandle resources = frames_.back().resources;
        return resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle::newNull();
    }

    std::shared_ptr<Font> fontNamed(QPDFObjectHandle name) {
        if (!name.isName()) return nullptr;
        QPDFObjectHandle fonts = resource("/Font");
        QPDFObjectHandle dict = fonts.isDictionary() ? fonts.getKey(name.getName()) : QPDFObjectHandle::newNull();
        if (!dict.isDictionary()) return nullptr;
        if (!dict.isIndirect()) return loadFont(dict, budget_);
        auto [it, fresh] = fonts_.try_emplace(dict.getObjGen());
        if (fresh) it->second = loadFont(dict, budget_);
        return it->second;
    }

    void show(QPDFObjectHandle string) {
        if (!string.isString()) return;
        const std::string bytes = string.getStringValue();
        if (bytes.empty()) return;
        GraphicsState& s = state_;
        if (!s.font || !s.font->usable) giveUp();
        const Font& font = *s.font;
        const std::vector<Glyph> glyphs = font.glyphs(bytes);
        budget_.glyphs += glyphs.size();
        if (budget_.glyphs > kMaxGlyphs) giveUp();
        // The renderer's text box for a Type3 font drawn at size 1 or less stands on the font's box.
        double heightScale = 1;
        if (font.type3 && s.fontSize <= 1 &&
            !(font.fontMatrix.a == 0.001 && font.fontMatrix.b == 0 && font.fontMatrix.c == 0 && font.fontMatrix.d == 0.001 &&
              font.fontMatrix.e == 0 && font.fontMatrix.f == 0))
            heightScale = (font.bbox[3] - font.bbox[1]) * font.fontMatrix.d;
        const double advanceScale = std::hypot(s.textMatrix.a, s.textMatrix.b) * std::hypot(s.ctm.a, s.ctm.b);
        for (const Glyph& glyph : glyphs) {
            const double scaled = glyph.width * s.fontSize;
            double spacing = s.charSpacing + (glyph.singleByte32 ? s.wordSpacing : 0);
            const char32_t first = glyph.text.empty() ? 0 : glyph.text[0];
            if (isWhitespace(first)) {
                spaceSince_ = true;
            } else if (!isFormatMark(first)) {
                const Matrix textSpace{s.fontSize * s.horizontalScale, 0, 0, s.fontSize * heightScale, 0, s.rise};
                const Matrix user = then(then(textSpace, s.textMatrix), s.ctm);
                // The renderer keeps only glyphs that start on the shown box.
                const auto& v = page_.view;
                if (!(user.e + scaled < v[0] || user.e > v[2] || user.f < v[1] || user.f > v[3])) {
                    place(glyph, user, scaled * s.horizontalScale * advanceScale);
                }
            }
            const double advance = (scaled + spacing) * s.horizontalScale;
            s.textMatrix = then(Matrix{1, 0, 0, 1, advance, 0}, s.textMatrix);
        }
    }

    void place(const Glyph& glyph, const Matrix& user, double width) {
        const Matrix& vp = page_.viewport;
        const Matrix m = then(user, vp);
        // Only text running left to right on the upright page.
        if (!(m.a > 0) || std::abs(m.b) > 0.1 * m.a) return;
        const double size = std::hypot(m.c, m.d) > 0 ? std::hypot(m.c, m.d) : std::abs(m.a);
        const double x = m.e, y = m.f;
        std::string text;
        for (char32_t c : glyph.text) {
            if (!isFormatMark(c)) appendNormalized(text, c);
        }
        if (text.empty()) return;
        // A glyph that goes on along the line of the last joins its run as the renderer joins them,
        // so that the page lays out the same lines: a gap up to a tenth of the size is none, up to
        // six tenths a blank (so is a blank glyph drawn no wider than nothing); farther, a new item.
        if (runOpen_ && !items_.empty()) {
            TextItem& last = items_.back();
            const double gap = x - (last.x + last.width);
            if (std::abs(last.size - size) <= 0.001 * size && std::abs(y - last.y) <= 0.25 * size && gap >= -0.2 * size) {
                bool join = true;
                bool blank = false;
                if (gap == 0 && spaceSince_) blank = true;
                else if (gap <= 0.03 * size) blank = false;
                else if (gap <= 0.102 * size) join = !spaceSince_;
                else if (gap <= 0.6 * size) blank = true;
                else join = false;
                if (join) {
                    if (blank) last.text += ' ';
                    last.text += text;
                    last.width = x + width - last.x;
                    spaceSince_ = false;
                    return;
                }
            }
        }
        if (items_.size() >= kMaxGlyphs) giveUp();
        items_.push_back({std::move(text), x, y, width, size});
        runOpen_ = true;
        spaceSince_ = false;
    }

    void drawForm(const std::string& name) {
        const Frame frame = frames_.back();
        QPDFObjectHandle xobjects = resource("/XObject");
        QPDFObjectHandle form = xobjects.isDictionary() ? xobjects.getKey(name) : QPDFObjectHandle::newNull();
        if (!form.isStream() || !isName(form.getDict().getKey("/Subtype"), "/Form")) return;
        if (frame.depth >= kMaxFormDepth) giveUp();
        QPDFObjectHandle dict = form.getDict();
        GraphicsState inner = state_;
        QPDFObjectHandle matrix = dict.getKey("/Matrix");
        if (matrix.isArray()) {
            if (std::optional<Matrix> m = matrixOf(matrix.getArrayAsVector())) inner.ctm = then(*m, state_.ctm);
        }
        QPDFObjectHandle resources = dict.getKey("/Resources");
        const std::string content = streamBytes(form, kMaxContentBytes - std::min(kMaxContentBytes, budget_.contentBytes));
        budget_.contentBytes += content.size();
        // The form draws with its own state stack; the page's goes on after it as it was. Its text
        // is items of its own.
        runOpen_ = false;
        const GraphicsState outer = state_;
        std::vector<GraphicsState> outerSaved = std::move(saved_);
        std::vector<QPDFObjectHandle> outerOperands = std::move(operands_);
        read(content, resources.isDictionary() ? resources : frame.resources, inner, frame.depth + 1);
        runOpen_ = false;
        state_ = outer;
        saved_ = std::move(outerSaved);
        operands_ = std::move(outerOperands);
    }

    QPDF& pdf_;
    const Page& page_;
    Budget& budget_;
    std::map<QPDFObjGen, std::shared_ptr<Font>>& fonts_;
    std::vector<TextItem>& items_;
    std::vector<Frame> frames_;
    GraphicsState state_;
    std::vector<GraphicsState> saved_;
    std::vector<QPDFObjectHandle> operands_;
    bool runOpen_ = false;     // the last item may go on
    bool spaceSince_ = false;  // a blank glyph shown since its last glyph
};

// The page as a viewer shows it at scale 1: its box (crop box on the media box) turned by /Rotate.
std::optional<Page> pageGeometry(QPDFPageObjectHelper& page) {
    std::optional<std::array<double, 4>> media = rectangle(page.getAttribute("/MediaBox", false));
    if (!media || (*media)[2] <= (*media)[0] || (*media)[3] <= (*media)[1]) return std::nullopt;
    std::array<double, 4> view = *media;
    if (std::optional<std::array<double, 4>> crop = rectangle(page.getAttribute("/CropBox", false))) {
        const std::array<double, 4> both{std::max(view[0], (*crop)[0]), std::max(view[1], (*crop)[1]),
                                         std::min(view[2], (*crop)[2]), std::min(view[3], (*crop)[3])};
        if (both[2] > both[0] && both[3] > both[1]) view = both;
    }
    int rotate = 0;
    if (QPDFObjectHandle r = page.getAttribute("/Rotate", false); r.isInteger()) {
        const int64_t degrees = r.getIntValue();
        if (degrees % 90 != 0) return std::nullopt;  // the host's page sizes and the renderer disagree on it
        rotate = int(((degrees / 90) % 4 + 4) % 4);
    }
    QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
    if (unit.isNumber() && number(unit).value_or(0) != 1) return std::nullopt;
    const double cx = (view[0] + view[2]) / 2, cy = (view[1] + view[3]) / 2;
    static constexpr int kTurns[4][4] = {{1, 0, 0, -1}, {0, 1, 1, 0}, {-1, 0, 0, 1}, {0, -1, -1, 0}};
    const double ra = kTurns[rotate][0], rb = kTurns[rotate][1], rc = kTurns[rotate][2], rd = kTurns[rotate][3];
    double offsetX, offsetY;
    if (ra == 0) {
        offsetX = std::abs(cy - view[1]);
        offsetY = std::abs(cx - view[0]);
    } else {
        offsetX = std::abs(cx - view[0]);
        offsetY = std::abs(cy - view[1]);
    }
    Page out;
    out.view = view;
    out.viewport = Matrix{ra, rb, rc, rd, offsetX - ra * cx - rc * cy, offsetY - rb * cx - rd * cy};
    return out;
}

std::vector<TextItem> readText(std::string_view bytes) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("invoice", bytes.data(), bytes.size());
    if (!qr::pageTreeWithin(pdf)) giveUp();
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) giveUp();
    QPDFPageObjectHelper& first = pages.front();
    std::optional<Page> page = pageGeometry(first);
    if (!page) giveUp();

    Budget budget;
    std::string content;
    QPDFObjectHandle contents = first.getObjectHandle().getKey("/Contents");
    std::vector<QPDFObjectHandle> streams =
        contents.isArray() ? contents.getArrayAsVector() : std::vector<QPDFObjectHandle>{contents};
    for (QPDFObjectHandle stream : streams) {
        if (!stream.isStream()) continue;
        content += streamBytes(stream, kMaxContentBytes - std::min(kMaxContentBytes, content.size()));
        content += '\n';
    }
    budget.contentBytes = content.size();

    std::vector<TextItem> items;
    std::map<QPDFObjGen, std::shared_ptr<Font>> fonts;
    TextReader reader(pdf, *page, budget, fonts, items);
    reader.read(content, first.getAttribute("/Resources", false), GraphicsState{}, 0);
    return items;
}

}  // namespace

std::optional<std::vector<TextItem>> readFirstPageText(std::string_view pdfBytes) {
    try {
        return readText(pdfBytes);
    } catch (const Unreadable&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tq
