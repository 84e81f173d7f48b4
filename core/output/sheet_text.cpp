// Sheet text: glyphs looked up and measured with HarfBuzz, the font cut down to the glyphs a
// document uses (hb-subset, glyph ids kept so that the page's codes stay the font's own), embedded
// as a CID-keyed OpenType font with Identity-H codes.
#include "core/output/sheet_text.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <harfbuzz/hb-subset.h>
#include <harfbuzz/hb.h>

#include "core/base/digest.h"

namespace tq {

// Owns the three HarfBuzz objects behind a font, each made from the one before and released in
// reverse order. The null checks let fromFile return early with a half-filled Face. Once loaded it
// is held as const and shared between copies of SheetFont, so measuring, embedding and drawing
// look glyphs up in the same font.
struct SheetFont::Face {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    unsigned upem = 1000;
    std::string postScriptName;
    ~Face() {
        if (font) hb_font_destroy(font);
        if (face) hb_face_destroy(face);
        if (blob) hb_blob_destroy(blob);
    }
    // Glyph 0 stands for a character the font lacks: fromFile rejects a font by it, while the
    // drawing code lets it through as the font's missing-glyph shape.
    unsigned glyph(uint32_t cp) const {
        hb_codepoint_t gid = 0;
        return hb_font_get_nominal_glyph(font, cp, &gid) ? gid : 0;
    }
    // In 1/1000 em, as PDF widths go.
    double advance(unsigned gid) const { return hb_font_get_glyph_h_advance(font, gid) * 1000.0 / upem; }
};

namespace {

const char* const kNoFont = "未找到可用于汇总表的中文字体";

// Numbers as PDF syntax takes them, without an exponent: 12.5 prints as "12.500" and becomes
// "12.5", 10 becomes "10", and -0.0001 goes through "-0" to "0".
std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    std::string s(text);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

// Two-byte codes, as Identity-H reads them; higher bits are cut off.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// A UTF-16BE hex string for a ToUnicode map.
std::string utf16Hex(uint32_t cp) {
    if (cp < 0x10000) return hex4(cp);
    cp -= 0x10000;
    // A surrogate pair: U+20BB7 leaves 0x10BB7, whose upper part 0x42 and lower ten bits 0x3B7
    // give D842DFB7.
    return hex4(0xD800 + (cp >> 10)) + hex4(0xDC00 + (cp & 0x3FF));
}

}  // namespace

std::vector<uint32_t> codePoints(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte's top bits; 0 marks a byte that cannot start a
        // sequence, such as a stray continuation byte.
        const int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload, 0x0F for three bytes: E6 B1 87 gives 6, 0x31 and
        // 7, together 0x6C47.
        uint32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        bool ok = true;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        out.push_back(ok ? cp : 0xFFFD);
        // After a broken sequence only the lead byte is skipped, so what follows is read afresh:
        // E6 41 42 gives U+FFFD, A, B.
        i += ok ? length : 1;
    }
    return out;
}

Result<SheetFont> SheetFont::fromFile(const std::string& path, unsigned index) {
    auto face = std::make_shared<Face>();
    face->blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (!face->blob) return Error(kNoFont);
    face->face = hb_face_create(face->blob, index);
    // HarfBuzz answers data it cannot read with an empty face rather than null, so the glyph count
    // is what tells a usable font.
    if (!face->face || hb_face_get_glyph_count(face->face) == 0) return Error(kNoFont);
    face->upem = hb_face_get_upem(face->face);
    // A new HarfBuzz font is scaled to the face's units per em, which is why Face::advance divides
    // by upem; another scale set here would falsify every width.
    face->font = hb_font_create(face->face);
    char name[128] = {0};
    unsigned size = sizeof name;
    hb_ot_name_get_utf8(face->face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, name);
    face->postScriptName = name[0] ? name : "SheetFont";
    // A PDF name holds no blanks or delimiters.
    std::erase_if(face->postScriptName, [](char c) { return c <= ' ' || std::string_view("()<>[]{}/%#").find(c) != std::string_view::npos; });
    if (face->glyph(0x6C47) == 0) return Error(kNoFont);  // 汇: not a CJK font
    SheetFont font;
    font.face_ = std::move(face);
    return font;
}

Result<SheetFont> SheetFont::load() {
    struct Candidate {
        const char* path;
        unsigned index;
    };
    static const Candidate kCandidates[] = {
        {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},  // the collection's SC face
        {"/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf", 0},
        {"C:\\Windows\\Fonts\\simhei.ttf", 0},
        {"C:\\Windows\\Fonts\\msyh.ttc", 0},
    };
    // Order is preference: a file that is absent or fails a check in fromFile just passes the turn
    // to the next.
    for (const Candidate& c : kCandidates) {
        Result<SheetFont> font = fromFile(c.path, c.index);
        if (font) return font;
    }
    return Error(kNoFont);
}

// Plain sum of advances without kerning or shaping, matching content, which draws one glyph per
// code point, and the widths embed writes. Two glyphs of 1000 at size 10 measure 20 points.
double SheetFont::width(std::string_view text, double size) const {
    double total = 0;
    for (uint32_t cp : codePoints(text)) total += face_->advance(face_->glyph(cp));
    return total * size / 1000.0;
}

Result<QPDFObjectHandle> SheetFont::embed(QPDF& pdf, const std::vector<const SheetText*>& texts) const {
    std::map<unsigned, uint32_t> glyphs;  // glyph → the code point it stands for
    // emplace keeps the first entry, so when two characters share a glyph, copied text yields the
    // one met first.
    for (const SheetText* t : texts)
        for (uint32_t cp : codePoints(t->text)) glyphs.emplace(face_->glyph(cp), cp);
    // Glyph 0 goes in even when every character was found.
    glyphs.emplace(0, 0);

    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    if (!input) return Error("汇总表字体无法嵌入");
    for (const auto& [gid, cp] : glyphs) hb_set_add(hb_subset_input_glyph_set(input), gid);
    // Codes on the page are the font's own glyph ids; the layout tables serve no shaping here.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
    for (hb_tag_t tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'), HB_TAG('V', 'O', 'R', 'G')})
        hb_set_add(hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG), tag);
    hb_face_t* subset = hb_subset_or_fail(face_->face, input);
    // Released before the result is tested, so the failing path leaks nothing.
    hb_subset_input_destroy(input);
    if (!subset) return Error("汇总表字体无法嵌入");
    hb_blob_t* blob = hb_face_reference_blob(subset);
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob, &length);
    // Copied out because the data belongs to the blob, which is destroyed next.
    const std::string bytes(data ? data : "", data ? length : 0);
    hb_blob_destroy(blob);
    hb_face_destroy(subset);
    if (bytes.empty()) return Error("汇总表字体无法嵌入");

    // The subset's tag: six capitals from the glyphs it holds.
    std::string glyphList;
    // The map is sorted by glyph id, so the same set of glyphs gives the same tag whatever the
    // order of the texts.
    for (const auto& [gid, cp] : glyphs) glyphList += std::to_string(gid) + ",";
    const std::string digest = sha256Hex(glyphList);
    std::string tag;
    // Two hex digits make one letter: "1f" is 31, 31 % 26 is 5, hence F.
    for (size_t i = 0; i < 6; ++i) tag += static_cast<char>('A' + (std::stoi(digest.substr(i * 2, 2), nullptr, 16) % 26));
    const std::string baseFont = "/" + tag + "+" + face_->postScriptName;

    QPDFObjectHandle file = pdf.newStream(bytes);
    file.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/OpenType"));
    QPDFObjectHandle descriptor = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /Flags 4 /FontBBox [-1000 -300 2000 1100] /ItalicAngle 0 /Ascent 880 "
        "/Descent -120 /CapHeight 733 /StemV 80 >>"));
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName(baseFont));
    descriptor.replaceKey("/FontFile3", file);

    std::string widths = "[";
    // Each glyph gets its own entry, as the ids are scattered: glyph 34 with advance 608.5 becomes
    // "34 [608.5]".
    for (const auto& [gid, cp] : glyphs) widths += " " + std::to_string(gid) + " [" + num(face_->advance(gid)) + "]";
    widths += " ]";
    QPDFObjectHandle cidFont = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /CIDFontType0 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
        "/DW 1000 /W " + widths + " >>"));
    cidFont.replaceKey("/BaseFont", QPDFObjectHandle::newName(baseFont));
    cidFont.replaceKey("/FontDescriptor", descriptor);

    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<unsigned, uint32_t>> mapped;
    // Glyph 0 may stand for many different missing characters, so it is mapped to none.
    for (const auto& [gid, cp] : glyphs)
        if (gid != 0) mapped.emplace_back(gid, cp);
    // A bfchar block may hold at most 100 entries: 250 glyphs make blocks of 100, 100 and 50.
    for (size_t at = 0; at < mapped.size(); at += 100) {
        const size_t count = std::min<size_t>(100, mapped.size() - at);
        cmap += std::to_string(count) + " beginbfchar\n";
        for (size_t k = at; k < at + count; ++k) cmap += "<" + hex4(mapped[k].first) + "> <" + utf16Hex(mapped[k].second) + ">\n";
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /Encoding /Identity-H >>"));
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName(baseFont));
    font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({cidFont}));
    font.replaceKey("/ToUnicode", pdf.newStream(cmap));
    return font;
}

// The texts must be among those given to embed, since a glyph outside the subset has no outline
// there. The q and Q pair keeps the black fill from reaching later content.
std::string SheetFont::content(const std::vector<SheetText>& texts, const std::string& resource, double sheetHeight) const {
    std::string out = "q 0 g\n";
    for (const SheetText& t : texts) {
        double x = t.x;
        if (t.align != SheetText::Align::Left) {
            const double w = width(t.text, t.size);
            // With x = 100 and a width of 40, centred text starts at 80 and right-aligned text at
            // 60.
            x -= t.align == SheetText::Align::Center ? w / 2 : w;
        }
        std::string codes;
        // Glyph ids serve directly as codes, which holds only while the subset retains the font's
        // ids.
        for (uint32_t cp : codePoints(t.text)) codes += hex4(face_->glyph(cp));
        // PDF measures y upwards from the bottom, so a baseline 50 points down an 842-point sheet
        // lands at 792. Tm sets an absolute position, so no run depends on the one before.
        out += "BT " + resource + " " + num(t.size) + " Tf 1 0 0 1 " + num(x) + " " + num(sheetHeight - t.y) + " Tm <" + codes +
               "> Tj ET\n";
    }
    return out + "Q\n";
}

}  // namespace tq
