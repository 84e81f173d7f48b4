// The first page's text read by the host for the printed fields: where each glyph stands on the page
// as a viewer shows it, in each kind of font the host maps (ToUnicode maps, the standard encodings,
// the Unicode-keyed Chinese CMaps), and the pages it leaves to the page's renderer.
// Sources are made here with qpdf; the places expected are worked out by hand in the comments.
#include <chrono>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <gtest/gtest.h>

#include "pdf_support.h"
#include "core/invoices/pdf_text.h"

namespace tq::test {
namespace {

QPDFObjectHandle parse(const std::string& text) { return QPDFObjectHandle::parse(text); }

// A ToUnicode (or encoding) CMap stream with the given body.
QPDFObjectHandle cmapStream(QPDF& pdf, const std::string& body) {
    return pdf.newStream("/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n" + body +
                         "\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
}

// The fonts the pages below draw with, by resource name.
QPDFObjectHandle fonts(QPDF& pdf) {
    QPDFObjectHandle all = QPDFObjectHandle::newDictionary();
    // /F0: CIDs by Identity-H, widths by /W in both forms, characters by ToUnicode (bfchar, bfrange with
    // a start value and with an array, a surrogate pair, two characters for one code).
    QPDFObjectHandle f0 = pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+SimSun /Encoding /Identity-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+SimSun"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000"
        " /W [1 [500 600] 3 4 800] >>] >>"));
    f0.replaceKey("/ToUnicode", cmapStream(pdf, "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                                                "2 beginbfchar\n<0001> <4E2D>\n<0002> <0041>\nendbfchar\n"
                                                "2 beginbfrange\n<0003> <0004> <6587>\n<0005> <0006> [<D835DC00> <00660069>]\nendbfrange"));
    all.replaceKey("/F0", f0);
    // /F1: a simple font whose ToUnicode map names Chinese characters for its codes.
    QPDFObjectHandle f1 = pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Custom /FirstChar 65 /LastChar 66 /Widths [700 800] >>"));
    f1.replaceKey("/ToUnicode", cmapStream(pdf, "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
                                                "2 beginbfchar\n<41> <8D2D>\n<42> <4E70>\nendbfchar"));
    all.replaceKey("/F1", f1);
    // /F2: WinAnsi, no ToUnicode; codes without a width take /MissingWidth.
    all.replaceKey("/F2", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding /WinAnsiEncoding /FirstChar 48 /LastChar 50"
        " /Widths [500 500 500] /FontDescriptor << /Type /FontDescriptor /FontName /Arial /Flags 32 /MissingWidth 600 >> >>")));
    // /F3: every printable ASCII code 500 wide, Differences naming a Chinese glyph by uniXXXX.
    std::string widths;
    for (int i = 32; i < 127; ++i) widths += " 500";
    all.replaceKey("/F3", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" + widths +
        "] /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [126 /uni91D1] >> >>")));
    // /F4: STSong-Light by UniGB-UCS2-H, the reader's own font: no ToUnicode, CIDs 1–95 half wide.
    all.replaceKey("/F4", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light-UniGB-UCS2-H /Encoding /UniGB-UCS2-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000 /W [1 95 500] >>] >>")));
    // /F5: the same by UniGB-UTF16-H, whose codes may be surrogate pairs.
    all.replaceKey("/F5", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light-UniGB-UTF16-H /Encoding /UniGB-UTF16-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000 /W [1 95 500] >>] >>")));
    // /F6: an embedded CMap of one- and two-byte codes and their CIDs, widths by CID, ToUnicode.
    QPDFObjectHandle f6 = pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Mixed /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0"
        " /BaseFont /ABCDEF+Mixed /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000"
        " /W [34 [600] 100 [900]] >>] >>"));
    f6.replaceKey("/Encoding", cmapStream(pdf, "2 begincodespacerange\n<00> <80>\n<8140> <FEFE>\nendcodespacerange\n"
                                               "1 begincidrange\n<20> <7e> 1\nendcidrange\n1 begincidchar\n<b0a1> 100\nendcidchar"));
    f6.replaceKey("/ToUnicode", cmapStream(pdf, "2 begincodespacerange\n<00> <80>\n<8140> <FEFE>\nendcodespacerange\n"
                                                "2 beginbfchar\n<41> <0041>\n<B0A1> <554A>\nendbfchar"));
    all.replaceKey("/F6", f6);
    // Fonts whose codes the host cannot map: Identity-H without ToUnicode, an embedded font with its
    // own encoding, a font without widths that is not a standard one, a predefined CMap other than
    // the Unicode ones, the Unicode one with widths for CIDs beyond ASCII's.
    all.replaceKey("/N0", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+SimHei /Encoding /Identity-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ABCDEF+SimHei"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 >>] >>")));
    QPDFObjectHandle embedded = pdf.makeIndirectObject(parse(
        "<< /Type /FontDescriptor /FontName /ABCDEF+Own /Flags 4 /FontBBox [0 0 1000 1000] /ItalicAngle 0"
        " /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>"));
    embedded.replaceKey("/FontFile3", pdf.newStream("not a real font program"));
    QPDFObjectHandle n1 = pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Own /FirstChar 65 /LastChar 65 /Widths [500] >>"));
    n1.replaceKey("/FontDescriptor", embedded);
    all.replaceKey("/N1", n1);
    all.replaceKey("/N4", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light-UniGB-UCS2-H /Encoding /UniGB-UCS2-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000 /W [1 95 500 7716 [600]] >>] >>")));
    all.replaceKey("/N2", pdf.makeIndirectObject(parse("<< /Type /Font /Subtype /TrueType /BaseFont /SimSun >>")));
    // Standard fonts without /Widths: their own metrics, by the names that stand for them.
    all.replaceKey("/S0", pdf.makeIndirectObject(parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")));
    all.replaceKey("/S1", pdf.makeIndirectObject(parse("<< /Type /Font /Subtype /TrueType /BaseFont /Arial,Bold >>")));
    all.replaceKey("/S2", pdf.makeIndirectObject(parse("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>")));
    all.replaceKey("/N3", pdf.makeIndirectObject(parse(
        "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light-GBK-EUC-H /Encoding /GBK-EUC-H"
        " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /DW 1000 >>] >>")));
    return all;
}

struct PageSpec {
    std::string content;
    std::string mediaBox = "[0 0 600 800]";
    int rotate = 0;
    std::string form = {};  // a form XObject /Fx: its dictionary entries and, after "|", its content
};

std::string pdfOf(const PageSpec& spec) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", pdf.makeIndirectObject(fonts(pdf)));
    if (!spec.form.empty()) {
        const size_t bar = spec.form.find('|');
        QPDFObjectHandle form = pdf.newStream(spec.form.substr(bar + 1));
        QPDFObjectHandle entries = parse("<< " + spec.form.substr(0, bar) + " >>");
        for (const std::string& key : entries.getKeys()) form.getDict().replaceKey(key, entries.getKey(key));
        form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
        form.getDict().replaceKey("/BBox", parse("[0 0 1000 1000]"));
        // The form draws with the page's fonts, named in its own resources.
        form.getDict().replaceKey("/Resources", parse("<< >>"));
        form.getDict().getKey("/Resources").replaceKey("/Font", resources.getKey("/Font"));
        // A form that draws itself: reading it must end.
        form.getDict().getKey("/Resources").replaceKey("/XObject", parse("<< >>"));
        form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Self", form);
        resources.replaceKey("/XObject", parse("<< >>"));
        resources.getKey("/XObject").replaceKey("/Fx", form);
    }
    QPDFObjectHandle page = pdf.makeIndirectObject(parse("<< /Type /Page /MediaBox " + spec.mediaBox + " >>"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", pdf.newStream(spec.content));
    if (spec.rotate) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(spec.rotate));
    QPDFPageDocumentHelper(pdf).addPage(page, false);
    return pdfBytes(pdf);
}

TEST(PdfTextTest, GlyphsStandWhereAViewerShowsThem) {
    struct Case {
        const char* name;
        PageSpec page;
        std::vector<TextItem> expected;  // runs as read, in order
    };
    const Case cases[] = {
        // 中 500, A 600, 文 (bfrange start) 800, 𝐀 (DW) 1000 thousandths of 10 pt, one run; then 斈
        // (bfrange +1) after a kern of 1000 (10 pt), and "fi" for one code.
        {"Identity-H, ToUnicode, /W",
         {"BT /F0 10 Tf 100 700 Td <0001000200030005> Tj [-1000 <0004> 1000 <0006>] TJ ET"},
         {{"中A文\U0001D400", 100, 100, 29, 10}, {"斈", 139, 100, 8, 10}, {"fi", 137, 100, 10, 10}}},
        {"simple font, ToUnicode", {"BT /F1 12 Tf 50 600 Td (AB) Tj ET"}, {{"购买", 50, 200, 18, 12}}},
        // ¥ (0xA5) has no width of its own: /MissingWidth 600.
        {"WinAnsi without ToUnicode", {"BT /F2 10 Tf 1 0 0 1 300 500 Tm (\\2450) Tj ET"}, {{"¥0", 300, 300, 11, 10}}},
        // 金额 at the default width, 1 and 2 (CIDs 18 and 19) half as wide; a Kangxi radical reads as its
        // ideograph, as its CID does.
        {"UniGB-UCS2-H without ToUnicode", {"BT /F4 10 Tf 20 780 Td <91D1989D003100322F00> Tj ET"},
         {{"金额12一", 20, 20, 40, 10}}},
        // Helvetica: A 667, 1 556; Arial,Bold is Helvetica-Bold: A 722; Courier: 600 each.
        {"standard fonts without /Widths",
         {"BT /S0 10 Tf 10 700 Td (A1) Tj ET BT /S1 10 Tf 10 650 Td (A) Tj ET BT /S2 10 Tf 10 600 Td (AB) Tj ET"},
         {{"A1", 10, 100, 12.23, 10}, {"A", 10, 150, 7.22, 10}, {"AB", 10, 200, 12, 10}}},
        // A: CID 34, 600; 啊: CID 100, 900.
        {"embedded CMap", {"BT /F6 10 Tf 20 700 Td <41B0A1> Tj ET"}, {{"A啊", 20, 100, 15, 10}}},
        // 中 10 wide; a no-break space (CID 1) 5: 𠀀 (four bytes) at 35, after a blank.
        {"UniGB-UTF16-H without ToUnicode", {"BT /F5 10 Tf 20 760 Td <4E2D00A0D840DC00> Tj ET"},
         {{"中 \U00020000", 20, 40, 25, 10}}},
        // Tz 50: every advance halved. A at 100 (2.5 wide), + (5 + Tc 2) × 0.5 = B at 103.5: a gap of a
        // tenth of the size, none; B ends at 106. + 3.5 and the kern's 1200 × 10/1000 × 0.5 = C at 113,
        // 7 past B: a new item. + 3.5, the space (5 + 2 + Tw 1) × 0.5 = 4: D at 120.5, 5 past C, a blank;
        // + 3.5: ~, which is 金 by Differences, at 124. Word spacing applies to the one-byte code 32 only.
        {"TJ kerning, Tc, Tw, Tz", {"BT /F3 10 Tf 2 Tc 1 Tw 50 Tz 100 400 Td [(AB) -1200 (C D~)] TJ ET"},
         {{"AB", 100, 400, 6, 10}, {"C D金", 113, 400, 13.5, 10}}},
        // T* and ' go down by TL; " sets Tw and Tc first.
        {"lines by TL, T*, ' and \"",
         {"BT /F1 10 Tf 14 TL 50 700 Td (A) Tj T* (B) Tj (A) ' 1 2 (AB) \" 0 -14 TD (B) Tj T* (A) Tj ET"},
         {{"购", 50, 100, 7, 10}, {"买", 50, 114, 8, 10}, {"购", 50, 128, 7, 10}, {"购 买", 50, 142, 17, 10},
          {"买", 50, 156, 8, 10}, {"购", 50, 170, 7, 10}}},
        // The form's matrix doubles and moves by (100, 100), the page's cm by 50 up: the origin (10, 20) with
        // a rise of 1 stands at (120, 192) in user space, 608 from the top; 5 pt drawn 10 pt, 7 wide.
        // q/Q around Do: the page's font and matrix afterwards are its own again.
        {"form XObject with /Matrix",
         {"q 1 0 0 1 0 50 cm /Fx Do Q BT /F2 10 Tf 10 10 Td (0) Tj ET", "[0 0 600 800]", 0,
          "/Matrix [2 0 0 2 100 100] | BT /F1 5 Tf 1 Ts 10 20 Td (A) Tj ET"},
         {{"购", 120, 608, 7, 10}, {"0", 10, 790, 5, 10}}},
        // The media box from (100, 200), 600 × 800, turned a quarter clockwise: 800 wide and 600 high as
        // shown. User (x, y) shows at (y − 200, x − 100). Text running up the page's own y reads left to
        // right on the turned page; text running along x runs down it and is dropped.
        {"/Rotate 90, media box off the origin",
         {"BT /F1 10 Tf 0 1 -1 0 300 400 Tm (AB) Tj 1 0 0 1 300 400 Tm (A) Tj ET", "[100 200 700 1000]", 90},
         {{"购买", 200, 200, 15, 10}}},
        // Upside down, turned, slanted past a tenth: dropped. Slanted 5°: kept. A glyph starting beyond
        // the page's box: dropped, as the renderer drops it.
        {"turned text",
         {"BT /F1 10 Tf -1 0 0 -1 300 300 Tm (A) Tj 0 -1 1 0 300 300 Tm (A) Tj 0.9848 0.1736 -0.1736 0.9848 300 300 Tm (A) Tj"
          " 0.9962 0.0872 -0.0872 0.9962 100 100 Tm (B) Tj 1 0 0 1 601 100 Tm (A) Tj ET"},
         {{"买", 100, 700, 8, 10}}},
        // Runs shown one after the other join: with no gap, with a blank for a gap of a fifth of the size
        // or a blank glyph drawn no wider than nothing; a step back, a wide gap, another font size
        // part them.
        {"runs",
         {"BT /F1 10 Tf 50 700 Td (A) Tj (B) Tj 5 0 Td (A) Tj 9 0 Td (B) Tj 15 0 Td (A) Tj ET"
          " BT /F1 12 Tf 100 700 Td (B) Tj ET BT /F3 10 Tf 200 700 Td (A) Tj 0 Tw -5 Tc ( ) Tj 0 Tc (B) Tj ET"},
         {{"购买", 50, 100, 15, 10}, {"购 买", 55, 100, 17, 10}, {"购", 79, 100, 7, 10}, {"买", 100, 100, 9.6, 12},
          {"A B", 200, 100, 10, 10}}},
    };
    for (const Case& c : cases) {
        std::optional<std::vector<TextItem>> items = readFirstPageText(pdfOf(c.page));
        ASSERT_TRUE(items) << c.name;
        ASSERT_EQ(items->size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < items->size(); ++i) {
            const TextItem& got = (*items)[i];
            const TextItem& want = c.expected[i];
            EXPECT_EQ(got.text, want.text) << c.name << " #" << i;
            EXPECT_NEAR(got.x, want.x, 0.05) << c.name << " #" << i << " " << got.text;
            EXPECT_NEAR(got.y, want.y, 0.05) << c.name << " #" << i << " " << got.text;
            EXPECT_NEAR(got.width, want.width, 0.05) << c.name << " #" << i << " " << got.text;
            EXPECT_NEAR(got.size, want.size, 0.05) << c.name << " #" << i << " " << got.text;
        }
    }
}

// What the host cannot read is left whole to the page's renderer: one glyph it cannot map spoils the
// page, however much else it could read; a page without text is read (as nothing).
TEST(PdfTextTest, WhatCannotBeMappedIsLeftToThePage) {
    struct Case {
        const char* name;
        PageSpec page;
        bool read;
    };
    std::string operators;
    for (int i = 0; i < 1'200'000; ++i) operators += "q Q ";
    const Case cases[] = {
        {"no text", {"0 0 m 100 100 l S"}, true},
        {"a font set but never shown", {"BT /N0 10 Tf ET BT /F1 10 Tf (A) Tj ET"}, true},
        {"Identity-H without ToUnicode", {"BT /F1 10 Tf (A) Tj /N0 10 Tf <0001> Tj ET"}, false},
        {"embedded font without an encoding", {"BT /N1 10 Tf (A) Tj ET"}, false},
        {"another font without widths", {"BT /N2 10 Tf (A) Tj ET"}, false},
        {"other predefined CMap", {"BT /N3 10 Tf <B0A1> Tj ET"}, false},
        {"UniGB widths for CIDs whose codes are not known", {"BT /N4 10 Tf <4E2D> Tj ET"}, false},
        {"a code the ToUnicode map lacks", {"BT /F0 10 Tf <0009> Tj ET"}, false},
        {"a code the encoding lacks", {"BT /F2 10 Tf (\\001) Tj ET"}, false},
        {"text before any font", {"BT 10 10 Td (A) Tj ET"}, false},
        {"a form that draws itself", {"/Fx Do", "[0 0 600 800]", 0, " | /Self Do"}, false},
        {"operators past their limit", {operators}, false},
        {"content that unpacks past its limit", {std::string(9u << 20, ' ') + "BT /F1 10 Tf (A) Tj ET"}, false},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::vector<TextItem>> items = readFirstPageText(pdfOf(c.page));
        EXPECT_EQ(items.has_value(), c.read) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    }
    EXPECT_FALSE(readFirstPageText("not a PDF"));
    EXPECT_FALSE(readFirstPageText(""));
}

}  // namespace
}  // namespace tq::test
