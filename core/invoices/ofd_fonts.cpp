// Fonts for OFD text. An embedded TrueType face goes into the PDF whole, as a CIDFontType2 whose CIDs
// are its glyph indices (Identity-H, CIDToGIDMap Identity): characters reach glyphs through the
// font's own cmap, read here, or through the glyphs the OFD names. Its widths and a ToUnicode map
// are written once the document is drawn, from the glyphs it used. A font that is only named becomes
// one of the standard Chinese fonts every PDF viewer supplies (Adobe-GB1, UTF-16 codes); glyphs are
// placed one by one, so substituted widths never move them.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/text_trim.h"
#include "core/invoices/ofd_internal.h"

namespace tq::ofd {

namespace {

// Big-endian reads that give 0 when the bytes are not all there, so the parsing below can read a
// field first and judge it afterwards. A truncated field therefore looks the same as a stored
// zero.
struct Reader {
    std::string_view b;
    // The length is compared with what remains after `at`, never added to it, so a huge offset
    // from the file cannot wrap around. On 4 bytes, has(2, 3) is false because only 2 remain.
    bool has(size_t at, size_t n) const { return at <= b.size() && n <= b.size() - at; }
    uint16_t u16(size_t at) const { return has(at, 2) ? uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])) : 0; }
    int16_t s16(size_t at) const { return int16_t(u16(at)); }
    uint32_t u32(size_t at) const { return has(at, 4) ? (uint32_t(u16(at)) << 16) | u16(at + 2) : 0; }
};

}  // namespace

// The metrics and the chosen cmap subtable are copied out, so the result does not depend on
// `bytes` staying alive.
std::optional<TrueType> readTrueType(std::string_view bytes) {
    Reader r{bytes};
    size_t base = 0;
    if (r.u32(0) == 0x74746366) base = r.u32(12);  // 'ttcf': the collection's first face
    const uint32_t version = r.u32(base);
    if (version != 0x00010000 && version != 0x74727565) return std::nullopt;  // CFF outlines are not TrueType
    const uint16_t tableCount = r.u16(base + 4);
    struct Table {
        size_t at = 0, size = 0;
        bool found = false;
    };
    Table head, hhea, hmtx, maxp, cmap, glyf;
    for (uint16_t i = 0; i < tableCount; ++i) {
        const size_t rec = base + 12 + size_t(i) * 16;
        // A directory cut short rejects the font. An entry whose table runs past the end is only
        // skipped below, so it counts as absent and matters only if the table is required.
        if (!r.has(rec, 16)) return std::nullopt;
        const std::string_view tag = bytes.substr(rec, 4);
        // Table offsets count from the start of the file even inside a collection, so `base` is
        // added to the record's place but not to the offset read from it.
        const Table t{r.u32(rec + 8), r.u32(rec + 12), true};
        if (!r.has(t.at, t.size)) continue;
        if (tag == "head") head = t;
        else if (tag == "hhea") hhea = t;
        else if (tag == "hmtx") hmtx = t;
        else if (tag == "maxp") maxp = t;
        else if (tag == "cmap") cmap = t;
        else if (tag == "glyf") glyf = t;
    }
    // The minimum sizes cover every head and hhea field read below. hmtx and cmap may be absent:
    // advance() then answers 1000, and glyphFor() answers 0.
    if (!head.found || !hhea.found || !maxp.found || !glyf.found || head.size < 54 || hhea.size < 36) return std::nullopt;
    TrueType f;
    // The floor of 16 keeps the divisions by unitsPerEm in advance() and embedded() away from
    // zero.
    f.unitsPerEm = std::max<uint16_t>(16, r.u16(head.at + 18));
    f.xMin = r.s16(head.at + 36), f.yMin = r.s16(head.at + 38), f.xMax = r.s16(head.at + 40), f.yMax = r.s16(head.at + 42);
    f.ascent = r.s16(hhea.at + 4), f.descent = r.s16(hhea.at + 6);
    f.glyphCount = r.u16(maxp.at + 4);
    // hhea's count is held to what hmtx can contain at 4 bytes an entry: a count of 300 with a
    // 400-byte table gives 100. Only the first two bytes of an entry, the advance, are kept.
    const size_t metrics = std::min<size_t>(r.u16(hhea.at + 34), hmtx.size / 4);
    for (size_t g = 0; g < metrics; ++g) f.advances.push_back(r.u16(hmtx.at + g * 4));

    // The Unicode subtable: full range (format 12) before the basic plane (format 4), then symbols.
    if (cmap.found) {
        int best = 0;
        for (uint16_t i = 0, n = r.u16(cmap.at + 2); i < n; ++i) {
            const size_t rec = cmap.at + 4 + size_t(i) * 8;
            if (rec + 8 > cmap.at + cmap.size) break;
            const uint16_t platform = r.u16(rec), encoding = r.u16(rec + 2);
            const size_t at = cmap.at + r.u32(rec + 4);
            const uint16_t format = r.u16(at);
            // Format 12 keeps a 32-bit length at offset 4, where format 4 has a 16-bit one at
            // offset 2.
            const size_t length = format == 12 ? r.u32(at + 4) : r.u16(at + 2);
            // Anything under 16 bytes is passed over because glyphFor() subtracts a 16-byte header
            // from the size, which would wrap on a shorter subtable.
            if (!r.has(at, length) || length < 16) continue;
            int rank = 0;
            if (format == 12 && (platform == 0 || (platform == 3 && encoding == 10))) rank = 4;
            else if (format == 4 && (platform == 0 || (platform == 3 && encoding == 1))) rank = 3;
            else if (format == 4 && platform == 3 && encoding == 0) rank = 2;
            // The comparison is strict, so the first of two equal subtables stays and rank 0 is
            // never taken.
            if (rank > best) {
                best = rank;
                f.cmap = std::string(bytes.substr(at, length));
                // Set again with each better subtable: a (3,0) found first makes it true, and a
                // (3,1) after it makes it false.
                f.symbolic = rank == 2;
            }
        }
    }
    return f;
}

// Gives 0, the font's missing glyph, for whatever it cannot map. Offsets here count from the start
// of the copied subtable, whose own format field picks the search.
uint16_t TrueType::glyphFor(uint32_t cp) const {
    Reader r{cmap};
    const auto lookup = [&](uint32_t c) -> uint16_t {
        if (r.u16(0) == 12) {
            // The stated group count is held to the 12-byte groups that fit: a 40-byte subtable
            // has room for (40 - 16) / 12 = 2.
            const uint32_t groups = std::min<uint32_t>(r.u32(12), uint32_t((cmap.size() - 16) / 12));
            // A binary search over [lo, hi), which relies on the groups being sorted by character.
            // In a group from 0x4E00 to 0x4E10 whose first glyph is 500, 0x4E05 gives 500 + 5 =
            // 505.
            uint32_t lo = 0, hi = groups;
            while (lo < hi) {
                const uint32_t mid = (lo + hi) / 2;
                const size_t at = 16 + size_t(mid) * 12;
                if (c < r.u32(at)) hi = mid;
                else if (c > r.u32(at + 4)) lo = mid + 1;
                else return uint16_t(r.u32(at + 8) + (c - r.u32(at)));
            }
            return 0;
        }
        // Format 4 holds 16-bit codes only; without this a larger character would be compared with
        // ends it can never match.
        if (c > 0xffff) return 0;
        const size_t segments = r.u16(6) / 2;
        // Four parallel arrays, with a 2-byte pad after the first. Three segments put ends at 14,
        // starts at 22, deltas at 28 and ranges at 34.
        const size_t ends = 14, starts = ends + segments * 2 + 2, deltas = starts + segments * 2, ranges = deltas + segments * 2;
        if (!r.has(0, ranges + segments * 2)) return 0;
        for (size_t s = 0; s < segments; ++s) {
            // Segments are sorted by end code, so the first whose end reaches `c` is the only
            // candidate; if it starts above `c`, the character lies in a gap.
            if (c > r.u16(ends + s * 2)) continue;
            const uint16_t start = r.u16(starts + s * 2);
            if (c < start) return 0;
            const uint16_t delta = r.u16(deltas + s * 2), range = r.u16(ranges + s * 2);
            // The sum is meant to wrap at 65536: code 65 with delta 65507 gives glyph 36.
            if (range == 0) return uint16_t(c + delta);
            // `range` is a byte distance from its own slot in the array, hence the slot's position
            // in the sum. With ranges at 34, segment 1, range 4 and the fourth character of the
            // segment, the glyph is at 34 + 2 + 4 + 6 = 46.
            const size_t at = ranges + s * 2 + range + (c - start) * 2;
            const uint16_t g = r.u16(at);
            // A stored 0 means no glyph and must stay 0; adding the delta would turn it into some
            // unrelated glyph.
            return g == 0 ? 0 : uint16_t(g + delta);
        }
        return 0;
    };
    if (cmap.empty()) return 0;
    uint16_t g = lookup(cp);
    // Tried only when the plain code finds nothing: "A", 0x41, is looked up again as 0xF041.
    if (g == 0 && symbolic && cp < 0x100) g = lookup(0xf000 + cp);
    // A cmap may name glyphs the font does not have; those become 0 as well.
    return g < glyphCount ? g : 0;
}

double TrueType::advance(uint16_t glyph) const {
    if (advances.empty()) return 1000;
    // Glyphs beyond the list share its last advance, which is how a fixed-width font can store
    // just one. An advance of 1024 at 2048 units per em gives 500.
    return advances[std::min<size_t>(glyph, advances.size() - 1)] * 1000.0 / unitsPerEm;
}

namespace {

QPDFObjectHandle name(const std::string& n) { return QPDFObjectHandle::newName(n); }
QPDFObjectHandle integer(long long v) { return QPDFObjectHandle::newInteger(v); }

QPDFObjectHandle systemInfo(const std::string& ordering, int supplement) {
    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    info.replaceKey("/Registry", QPDFObjectHandle::newString("Adobe"));
    info.replaceKey("/Ordering", QPDFObjectHandle::newString(ordering));
    info.replaceKey("/Supplement", integer(supplement));
    return info;
}

// The standard Chinese font that stands for a named family.
std::string standardFontFor(const std::string& fontName) {
    const std::string n = toLowerASCII(fontName);
    const auto has = [&](const char* w) { return n.find(w) != std::string::npos; };
    // The first match wins, so the order of these tests decides names that fit several: one
    // holding both "kai" and "sans" becomes Kaiti. A name that fits none, an empty one included,
    // ends as Song.
    if (has("kai") || has("楷")) return "STKaiti-Regular";
    if (has("fang") || has("仿宋")) return "STFangsong-Light";
    if (has("hei") || has("黑") || has("arial") || has("helvetica") || has("sans") || has("tahoma") || has("verdana"))
        return "STHeiti-Regular";
    return "STSong-Light";
}

}  // namespace

std::string utf16BE(uint32_t cp) {
    std::string code;
    const auto unit = [&](uint32_t u) { code += char(u >> 8), code += char(u & 0xff); };
    // Lone surrogates and values past the last code point have no UTF-16 form, so they are
    // replaced before the split below.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) cp = 0xfffd;
    if (cp >= 0x10000) {
        // Ten bits go into each half: U+20000 leaves 0x10000, which gives D840 and then DC00.
        unit(0xd800 + ((cp - 0x10000) >> 10));
        unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
        unit(cp);
    }
    return code;
}

// The PDF objects are built on the first call for a key; later calls only record the glyph and
// ignore `fontFile` and `metrics`. One key must therefore stand for one font file.
PdfFonts::Use PdfFonts::embedded(const std::string& key, const std::string& fontFile, const TrueType& metrics, uint16_t glyph, uint32_t codePoint) {
    Face& face = faces_[key];
    if (!face.font.isInitialized()) {
        // finish() reads the metrics long after this call, so a copy is kept. Holding it by
        // pointer leaves its address unchanged when the vector grows.
        kept_.push_back(std::make_unique<TrueType>(metrics));
        face.metrics = kept_.back().get();
        // The entry has already been inserted, so the size counts it and the first face gets 1.
        // Named faces count too, which can leave gaps but no repeats.
        const std::string baseName = "/OFDFont" + std::to_string(faces_.size());
        // PDF font metrics are in thousandths of the em: an ascent of 1900 at 2048 units becomes
        // 928.
        const double scale = 1000.0 / metrics.unitsPerEm;
        QPDFObjectHandle file = pdf_.newStream(fontFile);
        file.getDict().replaceKey("/Length1", integer(static_cast<long long>(fontFile.size())));
        QPDFObjectHandle descriptor = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        descriptor.replaceKey("/Type", name("/FontDescriptor"));
        descriptor.replaceKey("/FontName", name(baseName));
        descriptor.replaceKey("/Flags", integer(4));
        QPDFObjectHandle bbox = QPDFObjectHandle::newArray();
        for (int v : {metrics.xMin, metrics.yMin, metrics.xMax, metrics.yMax}) bbox.appendItem(integer(std::lround(v * scale)));
        descriptor.replaceKey("/FontBBox", bbox);
        descriptor.replaceKey("/ItalicAngle", integer(0));
        descriptor.replaceKey("/Ascent", integer(std::lround(metrics.ascent * scale)));
        descriptor.replaceKey("/Descent", integer(std::lround(metrics.descent * scale)));
        // readTrueType() extracts no capital height, so the ascent serves for it.
        descriptor.replaceKey("/CapHeight", integer(std::lround(metrics.ascent * scale)));
        descriptor.replaceKey("/StemV", integer(80));
        descriptor.replaceKey("/FontFile2", file);
        face.cidFont = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        face.cidFont.replaceKey("/Type", name("/Font"));
        face.cidFont.replaceKey("/Subtype", name("/CIDFontType2"));
        face.cidFont.replaceKey("/BaseFont", name(baseName));
        face.cidFont.replaceKey("/CIDSystemInfo", systemInfo("Identity", 0));
        face.cidFont.replaceKey("/FontDescriptor", descriptor);
        face.cidFont.replaceKey("/CIDToGIDMap", name("/Identity"));
        face.font = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        face.font.replaceKey("/Type", name("/Font"));
        face.font.replaceKey("/Subtype", name("/Type0"));
        face.font.replaceKey("/BaseFont", name(baseName));
        face.font.replaceKey("/Encoding", name("/Identity-H"));
        face.font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{face.cidFont}));
        // The object number is unique within the PDF, so faces can share a resource dictionary
        // without their names clashing.
        face.name = "/F" + std::to_string(face.font.getObjectID());
    }
    // emplace keeps the first character seen for a glyph. If glyph 36 is drawn for U+0041 and then
    // for U+0391, the entry stays U+0041 and the second call returns otherText as true.
    const auto [entry, fresh] = face.used.emplace(glyph, codePoint);
    return {face.name, face.font, std::string{char(glyph >> 8), char(glyph & 0xff)}, entry->second != codePoint};
}

// Faces are shared by standard font, not by requested name, so two names that both lead to Heiti
// use the same objects. No metrics are set, which is what makes finish() pass over them.
PdfFonts::Use PdfFonts::named(const std::string& fontName, uint32_t cp) {
    const std::string standard = standardFontFor(fontName);
    // The prefix keeps these entries apart from the caller's keys for embedded faces in the same
    // map.
    Face& face = faces_["named:" + standard];
    if (!face.font.isInitialized()) {
        const bool song = standard == "STSong-Light";
        QPDFObjectHandle descriptor = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        descriptor.replaceKey("/Type", name("/FontDescriptor"));
        descriptor.replaceKey("/FontName", name("/" + standard));
        descriptor.replaceKey("/Flags", integer(standard == "STHeiti-Regular" ? 4 : 6));  // serif faces say so
        descriptor.replaceKey("/FontBBox", QPDFObjectHandle::parse("[-25 -254 1000 880]"));
        descriptor.replaceKey("/ItalicAngle", integer(0));
        descriptor.replaceKey("/Ascent", integer(880));
        descriptor.replaceKey("/Descent", integer(-120));
        descriptor.replaceKey("/CapHeight", integer(song ? 880 : 857));
        descriptor.replaceKey("/StemV", integer(93));
        QPDFObjectHandle cid = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        cid.replaceKey("/Type", name("/Font"));
        cid.replaceKey("/Subtype", name("/CIDFontType0"));
        cid.replaceKey("/BaseFont", name("/" + standard));
        cid.replaceKey("/CIDSystemInfo", systemInfo("GB1", 4));
        cid.replaceKey("/FontDescriptor", descriptor);
        cid.replaceKey("/DW", integer(1000));
        // CIDs 1 to 95 are half an em wide; the others take the default of 1000 above.
        cid.replaceKey("/W", QPDFObjectHandle::parse("[1 95 500]"));
        face.font = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        face.font.replaceKey("/Type", name("/Font"));
        face.font.replaceKey("/Subtype", name("/Type0"));
        face.font.replaceKey("/BaseFont", name("/" + standard + "-UniGB-UTF16-H"));
        face.font.replaceKey("/Encoding", name("/UniGB-UTF16-H"));
        face.font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{cid}));
        face.name = "/F" + std::to_string(face.font.getObjectID());
    }
    // The code spells the character rather than a glyph, so there is no ToUnicode entry that could
    // disagree with it.
    return {face.name, face.font, utf16BE(cp), false};
}

// Has to run after the last embedded() call: a glyph recorded later would have neither a width nor
// a text entry.
void PdfFonts::finish() {
    for (auto& [key, face] : faces_) {
        if (!face.metrics || face.used.empty()) continue;
        QPDFObjectHandle widths = QPDFObjectHandle::newArray();
        // Each glyph is written as its number and a one-element array, so glyph 36 of width 500
        // becomes 36 [500].
        for (const auto& [glyph, cp] : face.used) {
            widths.appendItem(integer(glyph));
            widths.appendItem(QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{integer(std::lround(face.metrics->advance(glyph)))}));
        }
        face.cidFont.replaceKey("/W", widths);
        std::string cmap =
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
        const auto hex = [](uint32_t v, int digits) {
            static const char* h = "0123456789ABCDEF";
            std::string s(size_t(digits), '0');
            for (int i = digits - 1; i >= 0; --i, v >>= 4) s[size_t(i)] = h[v & 15];
            return s;
        };
        const auto utf16 = [&](uint32_t cp) {
            std::string out;
            for (char byte : utf16BE(cp)) out += hex(uint8_t(byte), 2);
            return out;
        };
        std::vector<std::pair<uint16_t, uint32_t>> pairs(face.used.begin(), face.used.end());
        // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100,
        // 100 and 50.
        for (size_t i = 0; i < pairs.size(); i += 100) {
            const size_t n = std::min<size_t>(100, pairs.size() - i);
            cmap += std::to_string(n) + " beginbfchar\n";
            // Glyph 36 drawn for U+0041 gives <0024> <0041>; a character beyond the basic plane
            // gets eight digits on the right.
            for (size_t k = i; k < i + n; ++k) cmap += "<" + hex(pairs[k].first, 4) + "> <" + utf16(pairs[k].second) + ">\n";
            cmap += "endbfchar\n";
        }
        cmap += "endcmap\nCMapName currentdict /CIDResource defineresource pop\nend\nend\n";
        face.font.replaceKey("/ToUnicode", pdf_.newStream(cmap));
    }
}

}  // namespace tq::ofd
