// The fonts of the PDF text reader (pdf_text.cpp): how a font's strings split into codes, each
// code's characters (its ToUnicode map, a Unicode-keyed CMap, a simple font's encoding) and width.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <qpdf/QPDFObjectHandle.hh>

#include "core/invoices/pdf_text_internal.h"

namespace tq::pdftext {

namespace {

// Turns a PDF font dictionary into a Font that splits a shown string into codes and gives each
// code's characters and advance. loadFont chooses the coding from the subtype and encoding, reads
// embedded maps through readCMap and CMapReader, and collects widths; Font::glyphs later calls
// textOf and widthOf for each code. One Budget is passed by reference through the loading, so the
// map bytes, map entries and fonts of a page add up together. Failure takes two forms: a font
// returned with `usable` false, which matters once text is shown in it, and giveUp(), which throws
// Unreadable and ends the reading at once.
class CMapReader {
public:
    CMapReader(std::string_view data, Budget& budget) : s_(data), budget_(budget) {}

    // Walks the tokens once and acts on the section openers. The entry count before an opener is
    // itself a Word and matches nothing, so a wrong count does no harm: a section ends at the
    // first token that is not a hex string, normally its end operator.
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
            // `usecmap` builds on another CMap's mappings; going on without them would leave codes
            // missing or split wrongly.
            if (t.text == "usecmap") giveUp();
            if (t.text == "begincodespacerange") {
                for (Token lo = next(); lo.kind == Kind::Hex; lo = next()) {
                    Token hi = next();
                    // Both ends must have the same byte count, since that count becomes the code
                    // length in Font::glyphs. Four bytes is the limit because a code is held in a
                    // uint32_t.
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
                    // Paid before the loop, so an oversized range fails without filling the map.
                    // The sum is done in 64 bits: 0 to 0xFFFFFFFF is 2^32 entries, which would
                    // come out as 0 in 32 bits.
                    spend(uint64_t(to) - from + 1);
                    Token dst = next();
                    if (dst.kind == Kind::Hex) {
                        std::string value = dst.text;
                        // increment() needs at least one byte to work on.
                        if (value.empty()) giveUp();
                        // The counter is wider than the codes: with `to` at 0xFFFFFFFF a 32-bit
                        // one would wrap to 0 and the loop would not end.
                        for (uint64_t c = from; c <= to; ++c) {
                            // One start value serves the whole range: <41> <43> <0061> maps 0x41,
                            // 0x42 and 0x43 to a, b and c.
                            map.text[uint32_t(c)] = fromUtf16(value);
                            increment(value);
                        }
                    } else if (dst.kind == Kind::ArrayOpen) {
                        uint64_t c = from;
                        // The array form gives each code its own text. Items past the end of the
                        // range are still read, to reach the closing bracket, but dropped, so the
                        // map grows by no more than was paid for above; codes without an item stay
                        // unmapped.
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
                    // The CID has been read by now, so skipping a reversed range leaves the next
                    // entry starting at the right token.
                    if (to < from) continue;
                    spend(uint64_t(to) - from + 1);
                    // CIDs run in step with the codes: <20> <7e> 1 gives code 0x41 the CID 1 + 33
                    // = 34.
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

    // strchr also finds the string's terminator, so a zero byte counts as a delimiter here. next()
    // asks space() first, which claims that byte too.
    static bool delimiter(char c) { return std::strchr("()<>[]{}/%", c) != nullptr; }
    static bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

    // Every token except End moves pos_ forward by at least one, which is what lets the loops in
    // read() finish. Once the data is used up each further call returns End, and pos_ may by then
    // stand past the end after an unclosed string, hence the >= test.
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
        // The doubled brackets have to be tested before the single one, or a dictionary's << would
        // be taken for the start of a hex string.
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
                // Anything but a digit is passed over, so spaces and line breaks inside a hex
                // string do not matter.
                if (std::isxdigit(uint8_t(s_[pos_]))) digits += s_[pos_];
                ++pos_;
            }
            ++pos_;
            // A missing last digit counts as 0: <414> is read as the bytes 41 40.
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
                // The character after a backslash is stepped over, so an escaped parenthesis does
                // not change the depth. The opening parenthesis itself raises it to 1, and the
                // string ends where it is back at 0.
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
        // A lone slash is a valid empty name and has already moved pos_. Any other character that
        // starts no token must be stepped over here, or next() would return the same position
        // again and again.
        if (pos_ == start && c != '/') {
            ++pos_;  // a stray delimiter
            return {Kind::Other, {}};
        }
        return {c == '/' ? Kind::Name : Kind::Word, std::string(s_.substr(start, pos_ - start))};
    }

    // Reads the bytes high first. The length is not kept, so <41> and <0041> become the same key,
    // 0x41.
    static uint32_t code(const Token& hex) {
        if (hex.text.empty() || hex.text.size() > 4) giveUp();
        uint32_t v = 0;
        for (char b : hex.text) v = v << 8 | uint8_t(b);
        return v;
    }

    static uint32_t cidOf(const Token& word) {
        char* end = nullptr;
        const long v = std::strtol(word.text.c_str(), &end, 10);
        // The whole word has to be a decimal number from 0 to 65535: "12a" stops at the letter and
        // is refused. A number too long for strtol comes back as its largest value and fails the
        // range test.
        if (end == word.text.c_str() || *end != '\0' || v < 0 || v > 0xFFFF) giveUp();
        return uint32_t(v);
    }

    // The next value of a bfrange: its last byte up by one, a carry into the byte before.
    static void increment(std::string& value) {
        // The value must not be empty, or this index wraps around; read() checks that before its
        // loop. For example 00 FF becomes 01 00.
        const size_t last = value.size() - 1;
        if (uint8_t(value[last]) == 0xFF && last > 0) {
            value[last - 1] = char(uint8_t(value[last - 1]) + 1);
            value[last] = 0;
        } else {
            value[last] = char(uint8_t(value[last]) + 1);
        }
    }

    void spend(uint64_t entries) {
        // Compares with what is left rather than adding first, so a large `entries` cannot
        // overflow the sum; the min keeps the subtraction from going below zero.
        if (entries > kMaxMapEntries - std::min(kMaxMapEntries, budget_.mapEntries)) giveUp();
        budget_.mapEntries += size_t(entries);
    }

    void put(std::unordered_map<uint32_t, std::u32string>& to, uint32_t c, std::u32string value) {
        spend(1);
        to[c] = std::move(value);
    }

    // Only a view: the caller's bytes must outlive the reader. The returned CMap holds its own
    // copies.
    std::string_view s_;
    size_t pos_ = 0;
    Budget& budget_;
};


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
                // Counts on even where the item is no number, so the widths after it stay with
                // their own CIDs.
                ++start;
            }
            ++i;
        } else if (second.isInteger()) {
            if (i + 1 >= n) break;
            std::optional<double> v = number(w.getArrayItem(i + 1));
            i += 2;
            if (!v) continue;
            const int64_t end = std::min<int64_t>(second.getIntValue(), 0xFFFF);
            // `end` is at most 0xFFFF here, so this can be true only for a negative start.
            // Together with the cap it bounds the loop below.
            if (end - start > 0xFFFF) giveUp();
            for (int64_t c = std::max<int64_t>(start, 0); c <= end; ++c) font.widths[uint32_t(c)] = *v;
        } else {
            break;
        }
    }
}

CMap readCMap(QPDFObjectHandle stream, Budget& budget) {
    // The cap is what the earlier maps left of the page's allowance, not a fresh limit for each
    // stream.
    const std::string data = streamBytes(stream, kMaxMapBytes - std::min(kMaxMapBytes, budget.mapBytes));
    budget.mapBytes += data.size();
    return CMapReader(data, budget).read();
}

// The renderer's fonts named for symbols, whose codes mean no letters.
bool symbolsFontName(std::string name) {
    if (const size_t plus = name.find('+'); plus == 7) name = name.substr(plus + 1);
    // A prefix is enough, so "/SymbolMT" counts as "/Symbol".
    for (const char* symbols : {"/Symbol", "/ZapfDingbats", "/Dingbats", "/Wingdings"})
        if (name.rfind(symbols, 0) == 0) return true;
    return false;
}

int64_t fontFlags(QPDFObjectHandle descriptor) {
    // A font without a descriptor is one of the reader's own Latin fonts to the renderer.
    if (!descriptor.isDictionary()) return 32;
    QPDFObjectHandle flags = descriptor.getKey("/Flags");
    // With 0 neither the symbolic bit (4) nor the nonsymbolic bit (32) is set, so a TrueType font
    // without a base encoding falls back on WinAnsi.
    return flags.isInteger() ? flags.getIntValue() : 0;
}

uint16_t glyphIndex(const std::string& name) {
    // The binary search relies on the table being in strcmp order. The result is a place in the
    // table, from which both character and widths can be had.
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
    // /Encoding may be a name by itself or a dictionary naming its base; either way the base's
    // name ends up here, or null when there is none.
    QPDFObjectHandle baseName = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
    const std::array<uint16_t, 256>* base = nullptr;
    if (isName(baseName, "/WinAnsiEncoding")) base = &kWinAnsiEncoding;
    else if (isName(baseName, "/MacRomanEncoding")) base = &kMacRomanEncoding;
    const bool embedded = descriptor.isDictionary() && (descriptor.hasKey("/FontFile") || descriptor.hasKey("/FontFile2") ||
                                                        descriptor.hasKey("/FontFile3"));
    QPDFObjectHandle baseFontValue = dict.getKey("/BaseFont");
    const std::string baseFont = baseFontValue.isName() ? baseFontValue.getName().substr(1) : "";
    if (symbolsFontName("/" + baseFont)) {
        // The fallback characters stay 0, so such a font can be read only through its ToUnicode
        // map, and its widths must come from the file.
        if (!hasWidths) font.usable = false;
        return;
    }
    const int64_t flags = fontFlags(descriptor);
    // The encoding the renderer falls back on: for the characters only where the reader supplies the
    // font (an embedded one has its own); one marked symbolic has codes of its own.
    const std::array<uint16_t, 256>* defaults =
        base ? base : (flags & 4) ? &kMacRomanEncoding : subtype == "/TrueType" && !(flags & 32) ? &kWinAnsiEncoding : &kStandardEncoding;
    // Null for an embedded or symbolic font without a named base: guessing its characters could
    // give wrong text, so only /Differences fills them. `defaults` is still kept for the width
    // lookup at the end.
    const std::array<uint16_t, 256>* characters = base ? base : !embedded && !(flags & 4) ? defaults : nullptr;
    std::array<uint16_t, 256> differences;
    differences.fill(kNoGlyph);
    std::array<bool, 256> differs{};
    if (characters) {
        // Codes without a glyph become 0, which textOf takes as unreadable.
        for (size_t c = 0; c < 256; ++c) font.fallback[c] = (*characters)[c] == kNoGlyph ? 0 : kGlyphNames[(*characters)[c]].unicode;
    }
    QPDFObjectHandle list = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle::newNull();
    if (list.isArray()) {
        int64_t code = 0;
        for (QPDFObjectHandle item : list.aitems()) {
            if (item.isInteger()) {
                // A number sets the code and each name takes the next one: [65 /B /C] puts B at 65
                // and C at 66.
                code = item.getIntValue();
            } else if (item.isName()) {
                const std::string name = item.getName().substr(1);
                if (code >= 0 && code < 256 && name != ".notdef") {
                    std::optional<char32_t> c = glyphNameUnicode(name);
                    // A name with no known character clears the base encoding's one, because the
                    // font draws something else there and the old character would be wrong text.
                    font.fallback[size_t(code)] = c ? *c : 0;
                    differences[size_t(code)] = glyphIndex(name);
                    differs[size_t(code)] = true;
                }
                // Also counts /.notdef and codes out of range, which keeps the names that follow
                // in place.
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
            // Fonts 8 and up are the Courier ones, where every glyph is 600 wide. This replaces
            // the default loadFont has set.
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
        // loadFont has already marked the font usable, so it must be taken back here.
        font.usable = false;
        return;
    }
    const int which = standard->font;
    // Outside Courier a code for which no width is found below advances by 0.
    font.defaultWidth = which >= 8 ? 600 : 0;
    if (which >= 8) return;
    for (size_t c = 0; c < 256; ++c) {
        const uint16_t named = differs[c] ? differences[c] : kNoGlyph;
        // The glyph from /Differences goes first. A width of 0 means the standard font lacks that
        // glyph, and then the fallback encoding's glyph at the same code gives the width.
        if (named != kNoGlyph && kGlyphNames[named].widths[which]) {
            font.widths[uint32_t(c)] = kGlyphNames[named].widths[which];
        } else if ((*defaults)[c] != kNoGlyph && kGlyphNames[(*defaults)[c]].widths[which]) {
            font.widths[uint32_t(c)] = kGlyphNames[(*defaults)[c]].widths[which];
        }
    }
}

}  // namespace

// Each pass takes one code of 1 to 4 bytes from the front. A string that ends inside a code, or
// holds one without characters, gives up the whole reading rather than returning part of the
// glyphs.
std::vector<Glyph> Font::glyphs(const std::string& bytes) const {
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
                // 0xD800 to 0xDBFF is the first half of a surrogate pair, so two more bytes belong
                // to this code. The pair is kept as one 32-bit key: D842 DFB7 becomes 0xD842DFB7.
                if (codes == Codes::UniGbUtf16 && (code & 0xFC00) == 0xD800) {
                    if (i + 3 >= bytes.size()) giveUp();
                    code = code << 16 | byteAt(i + 2) << 8 | byteAt(i + 3);
                    length = 4;
                }
                break;
            case Codes::Embedded: {
                bool found = false;
                // Tries the shortest length first, adding a byte each time. With ranges <00>–<80>
                // and <8140>–<FEFE>, the bytes 81 40 fail as 0x81 and match as 0x8140.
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
                // Without a matching range the code's length is unknown, and so is where the next
                // one starts.
                if (!found) giveUp();
                break;
            }
        }
        i += size_t(length);
        out.push_back({textOf(code), widthOf(code), length == 1 && code == 32});
    }
    return out;
}

std::u32string Font::textOf(uint32_t code) const {
    if (hasToUnicode) {
        auto it = toUnicode.find(code);
        // An empty entry counts as no entry, and the font's encoding is asked instead.
        if (it != toUnicode.end() && !it->second.empty()) return it->second;
    }
    if (codes == Codes::Single) {
        if (code < 256 && fallback[code]) return std::u32string(1, fallback[code]);
        giveUp();
    }
    if (codes == Codes::UniGbUcs2 || codes == Codes::UniGbUtf16) {
        if (code < 0x20) giveUp();
        const uint8_t map = codes == Codes::UniGbUcs2 ? kUcs2 : kUtf16;
        // The exceptions come before the plain reading below, where a code is its own character.
        // Each entry holds only for the maps its bits name, so the same code may read differently
        // in UCS-2 and UTF-16.
        auto other = std::lower_bound(kUniGbOther.begin(), kUniGbOther.end(), code,
                                      [](const GbOther& g, uint32_t c) { return g.code < c; });
        if (other != kUniGbOther.end() && other->code == code && (other->maps & map)) {
            std::u32string text(1, other->text[0]);
            if (other->text[1]) text += other->text[1];
            return text;
        }
        // Only a surrogate pair joined in glyphs() is this large; its four bytes are put back in
        // order and decoded as UTF-16.
        if (code > 0xFFFF) {
            const std::string units{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
            return fromUtf16(units);
        }
        return std::u32string(1, char32_t(code));
    }
    // Identity and embedded encodings yield CIDs, which say nothing of characters without a
    // ToUnicode entry.
    giveUp();
}

double Font::widthOf(uint32_t code) const {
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
    // The matrix turns glyph units into text space at size 1: with 0.001 a width of 500 becomes
    // 0.5. A Type3 font brings its own scale.
    return (it == widths.end() ? defaultWidth : it->second) * fontMatrix.a;
}

std::shared_ptr<Font> loadFont(QPDFObjectHandle dict, Budget& budget) {
    // Starts out unusable, so each early return below hands back a font that cannot be read
    // without ending the page's reading yet.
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
            // The codes are CIDs here, so there is no other source of characters.
            if (!font->hasToUnicode) return font;
        } else if (isName(encoding, "/UniGB-UCS2-H")) {
            font->codes = Font::Codes::UniGbUcs2;
        } else if (isName(encoding, "/UniGB-UTF16-H")) {
            font->codes = Font::Codes::UniGbUtf16;
        } else if (encoding.isStream()) {
            font->codes = Font::Codes::Embedded;
            font->encoding = readCMap(encoding, budget);
            // Without code ranges a string cannot be split, and vertical text does not advance by
            // these widths.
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
    // A Type3 font has no standard metrics to fall back on, so its own widths are required.
    if (!widths.isArray() && font->type3) return font;
    if (widths.isArray()) {
        QPDFObjectHandle firstChar = dict.getKey("/FirstChar");
        int64_t code = firstChar.isInteger() ? firstChar.getIntValue() : 0;
        for (QPDFObjectHandle w : widths.aitems()) {
            // /Widths starts at /FirstChar: with 32 there, the first entry belongs to code 32. An
            // entry that is no number is skipped but still counted.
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
    // Set before the call because readSimpleEncoding may turn it off again.
    font->usable = true;
    readSimpleEncoding(dict, subtype, descriptor, widths.isArray(), *font);
    return font;
}


}  // namespace tq::pdftext
