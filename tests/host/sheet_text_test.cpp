// Text the program draws on its own sheets: read back from the written document (pdftotext) and
// its font embedded as a subset (pdffonts), so that it prints the same where the font is missing.
#include <gtest/gtest.h>

#include "core/output/merged_pdf.h"
#include "core/output/sheet_text.h"
#include "host_test_support.h"

namespace tq::test {
namespace {

std::string textSheetPlan(const std::string& texts) {
    return R"({"sheets": [{"width": 595.28, "height": 841.89, "slots": [], "texts": [)" + texts + "]}]}";
}

Result<MergedPdf> build(const std::string& planJson) {
    Result<MergedPlan> plan = readMergedPlan(planJson);
    if (!plan) return plan.error();
    return buildMergedPdf(*plan, [](const std::string&) { return std::optional<InvoiceFileSource>(); });
}

std::string toolOutput(const std::string& command, const TempDir& scratch) {
    const std::string out = scratch / "out.txt";
    run(command + " > " + quoted(out));
    return readFile(out);
}

TEST(SheetTextTest, TextIsTextInAnEmbeddedSubset) {
    if (std::system("pdffonts -v > /dev/null 2>&1") != 0) TQ_SKIP_WHEN_MISSING("poppler-utils");
    Result<SheetFont> font = SheetFont::load();
    if (!font) TQ_SKIP_WHEN_MISSING("fonts-noto-cjk");
    Result<MergedPdf> pdf = build(textSheetPlan(
        R"({"x": 297.64, "y": 60, "size": 18, "text": "发票汇总表", "align": "center"},)"
        R"({"x": 40, "y": 100, "size": 9, "text": "广州样例信息技术有限公司"},)"
        R"({"x": 555, "y": 100, "size": 9, "text": "1,234.50", "align": "right"},)"
        R"({"x": 40, "y": 120, "size": 9, "text": "Ωmega 𠀀 ¥"})"));
    ASSERT_TRUE(pdf) << pdf.error().message();
    TempDir scratch;
    const std::string file = scratch / "sheet.pdf";
    writeFile(file, pdf->bytes);
    const std::string text = toolOutput("pdftotext -layout " + quoted(file) + " -", scratch);
    for (const char* want : {"发票汇总表", "广州样例信息技术有限公司", "1,234.50", "¥"}) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    const std::string fonts = toolOutput("pdffonts " + quoted(file), scratch);
    EXPECT_NE(fonts.find("+NotoSansCJKsc-Regular"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("yes yes yes"), std::string::npos) << fonts;  // embedded, subset, with its Unicode map
    // A subset: far below the whole face's megabytes.
    EXPECT_LT(pdf->bytes.size(), 200u * 1024) << pdf->bytes.size();

    // The right-aligned amount ends where it was placed: its width is the font's.
    const double width = font->width("1,234.50", 9);
    EXPECT_GT(width, 30);
    EXPECT_LT(width, 45);
}

TEST(SheetTextTest, BadTextsAreRefusedWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"x": 1, "y": 1, "size": 9, "text": "a", "align": "justify"})", "合并PDF数据无效: 第1张第1段文字的对齐方式无效"},
        {R"({"x": 1, "y": 1, "size": 0, "text": "a"})", "合并PDF数据无效: 第1张第1段文字无效"},
        {R"({"x": 1, "y": 1, "size": 9, "text": 5})", "合并PDF数据无效: 第1张第1段文字无效"},
        {R"({"x": 1, "y": 1, "size": 9, "text": ")" + std::string(1001, 'a') + R"("})", "合并PDF数据无效: 第1张第1段文字无效"},
    };
    for (const auto& [texts, message] : cases) {
        Result<MergedPlan> plan = readMergedPlan(textSheetPlan(texts));
        ASSERT_FALSE(plan) << texts;
        EXPECT_EQ(plan.error().message(), message);
    }
}

TEST(SheetTextTest, CodePointsOfUtf8) {
    EXPECT_EQ(codePoints("a汇\xF0\xA0\x80\x80"), (std::vector<uint32_t>{'a', 0x6C47, 0x20000}));
    EXPECT_EQ(codePoints("\xE6\xB1"), (std::vector<uint32_t>{0xFFFD, 0xFFFD}));  // cut short
}

}  // namespace
}  // namespace tq::test
