// The merged PDF written by the host: the plan reader's refusals, sources read and checked against
// the import, the drawing of every kind of source (text kept, seals flattened, links left out,
// rotation, crop box and quarter turns), files the host cannot draw, saving through the dialog,
// printing the same document, and the pages a print dialog chooses.
// Sources are made here with qpdf and libpng; output is checked with qpdf, pdftotext and pdftoppm.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <set>
#include <unistd.h>

#include <png.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/app.h"
#include "app/bound_methods.h"
#include "core/output/merged_pdf.h"
#include "core/base/base64.h"
#include "host_test_support.h"
#include "raster_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

// ---- sources ----

// A 16 × 8 baseline JPEG (three components): red left half, blue right half.
const unsigned char kTinyJPEG[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48,
    0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03, 0x03, 0x03, 0x03, 0x04,
    0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07, 0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c,
    0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d, 0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10,
    0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff,
    0xdb, 0x00, 0x43, 0x01, 0x03, 0x04, 0x04, 0x05, 0x04, 0x05, 0x09, 0x05, 0x05, 0x09, 0x14, 0x0d, 0x0b, 0x0d,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0xff, 0xc0, 0x00, 0x11,
    0x08, 0x00, 0x08, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00,
    0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x07, 0x08, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0xff, 0xc4, 0x00, 0x18, 0x11, 0x00,
    0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x45,
    0x83, 0xc3, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xce, 0x88,
    0x10, 0x1c, 0x16, 0x59, 0x8a, 0x36, 0x28, 0xd6, 0x1a, 0x2a, 0xec, 0x8f, 0xff, 0xd9
};
std::string tinyJPEG() { return std::string(reinterpret_cast<const char*>(kTinyJPEG), sizeof kTinyJPEG); }

// The same JPEG with an EXIF segment saying how it is to be shown (a phone photo taken sideways).
std::string orientedJPEG(int orientation) {
    const std::string body = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 25) +
                             char(orientation) + std::string("\0\0\0\0\0\0", 6);
    const size_t length = body.size() + 2;
    const std::string app1 = std::string("\xff\xe1") + char(length >> 8) + char(length & 0xff) + body;
    const std::string plain = tinyJPEG();
    return plain.substr(0, 2) + app1 + plain.substr(2);
}

struct SourcePage {
    std::string content;
    std::string extra;                // more page keys, e.g. "/Rotate 90"
    std::string mediaBox;
    std::vector<std::string> annots;  // annotation dictionaries, /AP /N given as (ops|bbox)
};
SourcePage pageOf(std::string content, std::string extra = "", std::string mediaBox = "[0 0 300 200]",
                std::vector<std::string> annots = {}) {
    return {std::move(content), std::move(extra), std::move(mediaBox), std::move(annots)};
}

// A black 40 × 40 square in the top-left corner of a 300 × 200 page and one line of text.
std::string markedContent(const std::string& words) {
    return "0 0 0 rg 0 160 40 40 re f BT /F1 14 Tf 60 100 Td (" + words + ") Tj ET";
}

void writePdf(const std::string& path, const std::vector<SourcePage>& pages) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFPageDocumentHelper doc(pdf);
    for (const SourcePage& wanted : pages) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox " + wanted.mediaBox + " " + wanted.extra + " >>"));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
        resources.getKey("/Font").replaceKey("/F1", font);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", pdf.newStream(wanted.content));
        if (!wanted.annots.empty()) {
            QPDFObjectHandle annots = QPDFObjectHandle::newArray();
            for (const std::string& a : wanted.annots) annots.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(a)));
            page.replaceKey("/Annots", annots);
        }
        doc.addPage(QPDFPageObjectHelper(page), false);
    }
    // Appearance streams: every annotation's /AP /N is given as a string "ops|w|h" and made a form.
    for (QPDFPageObjectHelper& page : doc.getAllPages()) {
        QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
        if (!annots.isArray()) continue;
        for (QPDFObjectHandle annot : annots.aitems()) {
            QPDFObjectHandle ap = annot.getKey("/AP");
            if (!ap.isDictionary() || !ap.getKey("/N").isString()) continue;
            const std::string text = ap.getKey("/N").getUTF8Value();
            const size_t bar = text.find('|');
            QPDFObjectHandle form = pdf.newStream(text.substr(0, bar));
            form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
            form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse(text.substr(bar + 1)));
            ap.replaceKey("/N", form);
        }
    }
    fs::create_directories(fs::path(path).parent_path());
    QPDFWriter writer(pdf, path.c_str());
    writer.write();
}

// An RGBA PNG from rows of 0xRRGGBBAA.
void writePNG(const std::string& path, const std::vector<std::vector<uint32_t>>& rows) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<uint32_t>(rows[0].size());
    png.height = static_cast<uint32_t>(rows.size());
    png.format = PNG_FORMAT_RGBA;
    std::string pixels;
    for (const auto& row : rows)
        for (uint32_t p : row)
            for (int shift : {24, 16, 8, 0}) pixels += static_cast<char>((p >> shift) & 0xff);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0, nullptr)) << png.message;
}

// ---- looking at the output ----

// Every run of white space made one space (turned text comes a word a line).
std::string joinedWords(const std::string& text) {
    std::string words;
    for (char c : text) {
        const bool space = std::isspace(static_cast<unsigned char>(c));
        if (!space) words += c;
        else if (!words.empty() && words.back() != ' ') words += ' ';
    }
    return words;
}

// The document's words.
std::string pdfText(const std::string& pdf, const TempDir& scratch) {
    const std::string out = scratch / "text.txt";
    run("pdftotext -raw " + quoted(pdf) + " " + quoted(out));
    return joinedWords(readFile(out));
}

// Each page's words, in page order (pdftotext ends every page with a form feed).
std::vector<std::string> pdfPageTexts(const std::string& pdf, const TempDir& scratch) {
    const std::string out = scratch / "pages.txt";
    run("pdftotext -raw " + quoted(pdf) + " " + quoted(out));
    const std::string text = readFile(out);
    std::vector<std::string> pages;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\f', at);
        if (end == std::string::npos) break;
        pages.push_back(joinedWords(text.substr(at, end - at)));
        at = end + 1;
    }
    return pages;
}

// One page at 72 dpi: a pixel per point, origin at the top-left as in the plan.
Raster render(const std::string& pdf, int page, const TempDir& scratch) { return renderPdfPage(pdf, page, 72, scratch); }

// Every stream a page draws: its contents and, through the resources, its form and image XObjects.
void collectStreams(QPDFObjectHandle resources, std::vector<QPDFObjectHandle>& out, std::set<QPDFObjGen>& seen) {
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, x] : xobjects.ditems()) {
        if (!x.isStream() || !seen.insert(x.getObjGen()).second) continue;
        out.push_back(x);
        collectStreams(x.getDict().getKey("/Resources"), out, seen);
    }
}

struct PageDrawing {
    std::string ops;                       // every content and form stream, decoded
    std::vector<QPDFObjectHandle> forms;   // form XObjects
    std::vector<QPDFObjectHandle> images;  // image XObjects
};

std::string streamText(QPDFObjectHandle stream) {
    std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

PageDrawing drawingOf(QPDFPageObjectHelper page) {
    PageDrawing d;
    for (QPDFObjectHandle c : page.getPageContents()) d.ops += streamText(c) + "\n";
    std::vector<QPDFObjectHandle> streams;
    std::set<QPDFObjGen> seen;
    collectStreams(page.getObjectHandle().getKey("/Resources"), streams, seen);
    for (QPDFObjectHandle s : streams) {
        const std::string subtype = s.getDict().getKey("/Subtype").getName();
        if (subtype == "/Image") {
            d.images.push_back(s);
        } else {
            d.forms.push_back(s);
            d.ops += streamText(s) + "\n";
        }
    }
    return d;
}

std::string rectText(QPDFObjectHandle box) {
    auto r = box.getArrayAsRectangle();
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f %.2f", r.llx, r.lly, r.urx, r.ury);
    return buf;
}

std::vector<std::string> folderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the plan reader ----

TEST(MergedPlanTest, BadPlansAreRefusedWithTheReason) {
    const std::string slot = R"("file":"f","page":1,"x":10,"y":10,"w":100,"h":50)";
    const auto sheet = [](const std::string& inner) { return R"({"sheets":[{"width":595.28,"height":841.89,)" + inner + "}]}"; };
    const auto oneSlot = [&](const std::string& more) { return sheet(R"("slots":[{)" + slot + more + "}]"); };
    struct Case {
        std::string plan, message;
    };
    const std::vector<Case> cases = {
        {"", "不是有效的 JSON"},
        {R"({"sheets":[)", "不是有效的 JSON"},
        {"[]", "应为对象"},
        {"{}", "没有页面"},
        {R"({"sheets":[]})", "没有页面"},
        {R"({"sheets":{}})", "没有页面"},
        {R"({"sheets":[{"width":0,"height":100}]})", "第1张的尺寸无效"},
        {R"({"sheets":[{"width":-595,"height":842}]})", "第1张的尺寸无效"},
        {R"({"sheets":[{"width":"595","height":842}]})", "第1张的尺寸无效"},
        {R"({"sheets":[{"width":595,"height":1e9}]})", "第1张的尺寸无效"},
        {R"({"sheets":[{"width":595,"height":1e999}]})", "不是有效的 JSON"},
        {R"({"sheets":[{"width":595}]})", "第1张的尺寸无效"},
        {R"({"sheets":[{"width":595,"height":842},{"width":595,"height":0}]})", "第2张的尺寸无效"},
        {R"({"sheets":[3]})", "第1张的数据无效"},
        {sheet(R"("slots":{})"), "第1张的位置列表无效"},
        {sheet(R"("slots":[{"page":1,"x":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置缺少文件"},
        {sheet(R"("slots":[{)" + slot + R"(},{"file":"","page":1,"x":1,"y":1,"w":1,"h":1}])"), "第1张第2个位置缺少文件"},
        {sheet(R"("slots":[{"file":"f","page":0,"x":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置的页码无效"},
        {sheet(R"("slots":[{"file":"f","page":1.5,"x":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置的页码无效"},
        {sheet(R"("slots":[{"file":"f","page":"1","x":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置的页码无效"},
        {sheet(R"("slots":[{"file":"f","x":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置的页码无效"},
        {sheet(R"("slots":[{"file":"f","page":1,"x":1,"y":1,"w":0,"h":1}])"), "第1张第1个位置的区域无效"},
        {sheet(R"("slots":[{"file":"f","page":1,"x":1,"y":1,"w":1,"h":-2}])"), "第1张第1个位置的区域无效"},
        {sheet(R"("slots":[{"file":"f","page":1,"x":"1","y":1,"w":1,"h":1}])"), "第1张第1个位置的区域无效"},
        {sheet(R"("slots":[{"file":"f","page":1,"y":1,"w":1,"h":1}])"), "第1张第1个位置的区域无效"},
        {sheet(R"("slots":[{"file":"f","page":1,"x":1e7,"y":1,"w":1,"h":1}])"), "第1张第1个位置的区域无效"},
        {oneSlot(R"(,"turn":4)"), "第1张第1个位置的旋转无效"},
        {oneSlot(R"(,"turn":-1)"), "第1张第1个位置的旋转无效"},
        {oneSlot(R"(,"turn":0.5)"), "第1张第1个位置的旋转无效"},
        {oneSlot(R"(,"turn":"1")"), "第1张第1个位置的旋转无效"},
        {oneSlot(R"(,"image":"QQ=A")"), "第1张第1个位置的图片无效"},
        {oneSlot(R"(,"image":")" + base64Encode("GIF89a not a png") + "\""), "第1张第1个位置的图片无效"},
        {oneSlot(R"(,"image":7)"), "第1张第1个位置的图片无效"},
        {sheet(R"("lines":[{"x1":1,"y1":2,"x2":3}])"), "第1张第1条线无效"},
        {sheet(R"("lines":[{"x1":1,"y1":2,"x2":3,"y2":4},{"x1":1,"y1":2,"x2":3,"y2":"4"}])"), "第1张第2条线无效"},
        {sheet(R"("lines":5)"), "第1张的线条列表无效"},
        {sheet(R"("lineWidth":0)"), "第1张的线宽无效"},
        {sheet(R"("lineWidth":"1")"), "第1张的线宽无效"},
        {sheet(R"("lineColor":"red")"), "第1张的线条颜色无效"},
        {sheet(R"("lineColor":"#12345")"), "第1张的线条颜色无效"},
        {sheet(R"("lineColor":"#gg0000")"), "第1张的线条颜色无效"},
        {sheet(R"("lineColor":"#d0d5dd0")"), "第1张的线条颜色无效"},
        {sheet(R"("lineColor":13684957)"), "第1张的线条颜色无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        Result<MergedPlan> plan = readMergedPlan(c.plan);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().message(), "合并PDF数据无效: " + c.message);
    }
}

TEST(MergedPlanTest, AGoodPlanIsReadAsSent) {
    const std::string png = base64Encode("\x89PNG\r\n\x1a\nrest");
    Result<MergedPlan> plan = readMergedPlan(R"({"sheets":[
        {"width":595.28,"height":841.89,
         "slots":[{"file":"a1","page":2,"x":34.3,"y":-1,"w":572.2,"h":393.8,"turn":1},
                  {"file":"b2","page":1.0,"x":0,"y":420,"w":10,"h":20,"image":")" + png + R"("}],
         "lines":[{"x1":11.5,"y1":420.9,"x2":583.7,"y2":420.9}],"lineWidth":1.018,"lineColor":"#D0d5dd"},
        {"width":841.89,"height":595.28}]})");
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->sheets.size(), 2u);
    const MergedSheet& s = plan->sheets[0];
    EXPECT_DOUBLE_EQ(s.width, 595.28);
    ASSERT_EQ(s.places.size(), 2u);
    EXPECT_EQ(s.places[0].file, "a1");
    EXPECT_EQ(s.places[0].page, 2);
    EXPECT_EQ(s.places[0].turn, 1);
    EXPECT_DOUBLE_EQ(s.places[0].y, -1);
    EXPECT_FALSE(s.places[0].image);
    EXPECT_EQ(s.places[1].turn, 0) << "turn defaults to 0";
    for (int turn : {2, 3}) {
        Result<MergedPlan> turned = readMergedPlan(R"({"sheets":[{"width":100,"height":100,"slots":[
            {"file":"a","page":1,"x":0,"y":0,"w":10,"h":20,"turn":)" + std::to_string(turn) + "}]}]}");
        ASSERT_TRUE(turned) << turned.error().message();
        EXPECT_EQ(turned->sheets[0].places[0].turn, turn);
    }
    ASSERT_TRUE(s.places[1].image);
    EXPECT_EQ(*s.places[1].image, "\x89PNG\r\n\x1a\nrest");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_DOUBLE_EQ(s.lines[0].x2, 583.7);
    EXPECT_DOUBLE_EQ(s.lineWidth, 1.018);
    EXPECT_NEAR(s.lineColor[0], 0xd0 / 255.0, 1e-9);
    EXPECT_NEAR(s.lineColor[2], 0xdd / 255.0, 1e-9);
    EXPECT_TRUE(plan->sheets[1].places.empty());
}

// ---- writing through the App ----

class MergedPdfTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask = ::umask(022);
        // Traversable by anyone, so that the unprivileged cases see exactly the modes they set.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(dir / "out");
        app.startup(shell);
        writeSources();
    }
    void TearDown() override { ::umask(oldMask); }

    void writeSources() {
        writePdf(dir / "src/text.pdf", {pageOf(markedContent("ALPHA INVOICE 4471"))});
        writePdf(dir / "src/rotated.pdf", {pageOf(markedContent("ROTATED BETA 5582"), "/Rotate 90")});
        // Visible area 200 × 200: a 15-point square in its top-left corner, a strip below it that is
        // cut off, and a trim box that would cut the square off too.
        writePdf(dir / "src/cropped.pdf",
                 {pageOf("0 0 0 rg 0 0 400 100 re f 100 285 15 15 re f",
                         "/CropBox [100 100 300 300] /TrimBox [120 120 280 280]", "[0 0 400 400]")});
        // Page 1: a printable red stamp, a link with a blue appearance, a hidden green stamp, a cyan
        // stamp for the screen only.
        // Page 2: text only.
        writePdf(dir / "src/sealed.pdf",
                 {pageOf("BT /F1 14 Tf 20 180 Td (SEALED GAMMA 6693) Tj ET", "", "[0 0 300 200]",
                         {"<< /Type /Annot /Subtype /Stamp /Rect [200 20 280 100] /F 4 "
                              "/AP << /N (1 0 0 rg 0 0 80 80 re f|[0 0 80 80]) >> >>",
                              "<< /Type /Annot /Subtype /Link /Rect [20 20 100 60] /F 4 /Border [0 0 0] "
                              "/AP << /N (0 0 1 rg 0 0 80 40 re f|[0 0 80 40]) >> >>",
                              "<< /Type /Annot /Subtype /Stamp /Rect [20 100 60 140] /F 6 "
                              "/AP << /N (0 1 0 rg 0 0 40 40 re f|[0 0 40 40]) >> >>",
                              "<< /Type /Annot /Subtype /Stamp /Rect [120 20 160 60] /F 0 "
                              "/AP << /N (0 1 1 rg 0 0 40 40 re f|[0 0 40 40]) >> >>"}),
                  pageOf("BT /F1 14 Tf 20 100 Td (SECOND PAGE DELTA) Tj ET")});
        // 4 × 2: the left half fully transparent (black underneath), the right half opaque blue.
        writePNG(dir / "src/alpha.png", {{0x00000000, 0x00000000, 0x0000ffff, 0x0000ffff},
                                         {0x00000000, 0x00000000, 0x0000ffff, 0x0000ffff}});
        writeFile(dir / "src/tiny.jpg", tinyJPEG());
        for (int orientation : {3, 6, 8}) writeFile(dir / ("src/exif" + std::to_string(orientation) + ".jpg"), orientedJPEG(orientation));
        writeFile(dir / "src/broken.pdf", "%PDF-1.4\nnothing a reader could use\n");
        writeFile(dir / "src/bad.png", "\x89PNG\r\n\x1a\ntruncated");
    }

    // Imports the file the way the page does and returns its id.
    std::string id(const std::string& name) {
        Result<std::vector<InvoiceFileData>> files = app.LoadInvoiceFiles({dir / ("src/" + name)});
        EXPECT_TRUE(files) << files.error().message();
        return files ? files->at(0).FileID : std::string();
    }

    static json slot(const std::string& file, int page, double x, double y, double w, double h, int turn = 0) {
        return {{"file", file}, {"page", page}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"turn", turn}};
    }
    static json sheet(double w, double h, json slots, json lines = json::array()) {
        return {{"width", w}, {"height", h}, {"slots", std::move(slots)}, {"lines", std::move(lines)},
                {"lineWidth", 1.018}, {"lineColor", "#d0d5dd"}};
    }

    // Saves through the scripted dialog answering `target`.
    Result<MergedPdfReply> save(const json& sheets, const std::string& target) {
        shell.answerSave(target);
        return app.SaveMergedPdf(json{{"sheets", sheets}}.dump(), "电子发票合并打印.pdf");
    }

    mode_t oldMask = 0;
    ScopedConfigHome home;
    TempDir dir;
    TempDir scratch;
    ScriptedShell shell;
    App app;
};

TEST_F(MergedPdfTest, EverySheetIsOneVectorPageWithTheTextKept) {
    const std::string text = id("text.pdf"), sealed = id("sealed.pdf"), rotated = id("rotated.pdf"),
                      cropped = id("cropped.pdf");
    const json sheets = json::array({
        sheet(595.28, 841.89, {slot(text, 1, 34.3, 34.3, 526.68, 351.12), slot(sealed, 2, 34.3, 441, 526.68, 351.12)},
              {{{"x1", 11.5}, {"y1", 420.9}, {"x2", 583.7}, {"y2", 420.9}}}),
        sheet(841.89, 595.28, {slot(rotated, 1, 20, 20, 300, 450), slot(cropped, 1, 400, 20, 300, 300)}),
    });
    const std::string target = dir / "out/merged.pdf";
    Result<MergedPdfReply> reply = save(sheets, target);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->NeedImages.empty());

    const auto dialogs = shell.saveDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "保存文件");
    EXPECT_EQ(dialogs[0].defaultName, "电子发票合并打印.pdf");
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "PDF 文件");
    EXPECT_EQ(dialogs[0].filters[0].pattern, "*.pdf");
    EXPECT_EQ(folderNames(dir / "out"), std::vector<std::string>{"merged.pdf"});
    EXPECT_EQ(fileMode(target), 0644u);

    QPDF out;
    out.processFile(target.c_str());
    EXPECT_EQ(out.getTrailer().getKey("/Encrypt").isNull(), true);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(rectText(pages[0].getMediaBox()), "0.00 0.00 595.28 841.89");
    EXPECT_EQ(rectText(pages[1].getMediaBox()), "0.00 0.00 841.89 595.28");
    for (QPDFPageObjectHelper& page : pages) {
        EXPECT_FALSE(page.getObjectHandle().hasKey("/Annots"));
        PageDrawing d = drawingOf(page);
        EXPECT_EQ(d.forms.size(), 2u);
        EXPECT_TRUE(d.images.empty()) << "PDF sources are drawn as vectors, not pictures";
    }
    // The separating line, stroked in its colour and width.
    const std::string sheetOps = drawingOf(pages[0]).ops;
    EXPECT_NE(sheetOps.find("1.018 w 0 J 0.815686 0.835294 0.866667 RG"), std::string::npos) << sheetOps;
    EXPECT_NE(sheetOps.find("11.5 420.99 m 583.7 420.99 l S"), std::string::npos) << sheetOps;

    // Each sheet's sources on its own page.
    const std::vector<std::string> pageWords = pdfPageTexts(target, scratch);
    ASSERT_EQ(pageWords.size(), 2u);
    const std::vector<std::vector<const char*>> expected = {{"ALPHA INVOICE 4471", "SECOND PAGE DELTA"},
                                                            {"ROTATED BETA 5582"}};
    for (size_t p = 0; p < expected.size(); ++p) {
        for (const char* w : expected[p])
            EXPECT_NE(pageWords[p].find(w), std::string::npos) << w << " on page " << p + 1 << ":\n" << pageWords[p];
    }
    for (const std::string& words : pageWords)
        EXPECT_EQ(words.find("SEALED GAMMA"), std::string::npos) << "page 1 of sealed.pdf was not asked for";

    // The through-the-bridge form of the reply.
    std::map<std::string, BoundMethod> table;
    for (BoundMethod& m : boundMethods(app)) table.emplace(m.name, std::move(m));
    shell.answerSave(dir / "out/again.pdf");
    CallOutcome called = table["SaveMergedPdf"].invoke(json::array({json{{"sheets", sheets}}.dump(), "a.pdf"}));
    ASSERT_TRUE(called.ok) << called.value.dump();
    EXPECT_EQ(called.value.dump(), R"({"needImages":[]})");
    EXPECT_TRUE(fs::exists(dir / "out/again.pdf"));
}

TEST_F(MergedPdfTest, PrintableSealsAreFlattenedAndLinksLeftOut) {
    const json sheets = json::array({sheet(300, 200, {slot(id("sealed.pdf"), 1, 0, 0, 300, 200)})});
    const std::string target = dir / "out/sealed.pdf";
    ASSERT_TRUE(save(sheets, target));

    QPDF out;
    out.processFile(target.c_str());
    EXPECT_FALSE(out.getRoot().hasKey("/AcroForm"));
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(out).getAllPages().at(0);
    EXPECT_FALSE(page.getObjectHandle().hasKey("/Annots"));
    const PageDrawing d = drawingOf(page);
    EXPECT_NE(d.ops.find("1 0 0 rg 0 0 80 80 re f"), std::string::npos) << "the seal's appearance is drawn";
    EXPECT_EQ(d.ops.find("0 0 1 rg"), std::string::npos) << "the link's appearance is not";
    EXPECT_EQ(d.ops.find("0 1 0 rg"), std::string::npos) << "nor the hidden stamp's";
    EXPECT_EQ(d.ops.find("0 1 1 rg"), std::string::npos) << "nor the one not meant for printing";

    const Raster r = render(target, 1, scratch);
    ASSERT_EQ(r.width, 300u);
    ASSERT_EQ(r.height, 200u);
    // The stamp's rectangle [200 20 280 100] is x 200–280, y 100–180 from the top.
    EXPECT_TRUE(r.red(240, 140));
    EXPECT_TRUE(r.white(60, 160)) << "where the link would be";
    EXPECT_TRUE(r.white(40, 80)) << "where the hidden stamp would be";
    EXPECT_TRUE(r.white(140, 160)) << "where the screen-only stamp would be";
    EXPECT_EQ(r.count(&Raster::blue), 0);
    EXPECT_NE(pdfText(target, scratch).find("SEALED GAMMA 6693"), std::string::npos);
}

// Optional content: a shown layer (black), one off in the default configuration (red), one whose
// print state is off (blue), and one hidden by a base state of OFF (green, drawn through a form).
// The merged page shows what a viewer of the source shows: the black square alone.
TEST_F(MergedPdfTest, LayersTheSourceHidesStayHidden) {
    {
        QPDF pdf;
        pdf.emptyPDF();
        const auto group = [&](const std::string& name, const std::string& usage = "") {
            return pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (" + name + ") " + usage + " >>"));
        };
        QPDFObjectHandle shown = group("shown"), off = group("off"), noPrint = group("no print", "/Usage << /Print << /PrintState /OFF >> >>");
        QPDFObjectHandle form = pdf.newStream("0 1 0 rg 0 0 40 40 re f");
        form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [0 0 40 40] >>"));
        QPDFObjectHandle layered = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 300 200] >>"));
        QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
        properties.replaceKey("/S", shown);
        properties.replaceKey("/O", off);
        properties.replaceKey("/P", noPrint);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Properties", properties);
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/G", form);
        resources.replaceKey("/XObject", xobjects);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", pdf.newStream("/OC /S BDC 0 0 0 rg 20 140 40 40 re f EMC "
                                                   "/OC /O BDC 1 0 0 rg 80 140 40 40 re f EMC "
                                                   "/OC /P BDC 0 0 1 rg 140 140 40 40 re f EMC "
                                                   "q 1 0 0 1 200 140 cm /G Do Q"));
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
        // The form's own group is hidden by the base state, its content unmarked.
        QPDFObjectHandle base = group("base off");
        form.getDict().replaceKey("/OC", base);
        QPDFObjectHandle groups = QPDFObjectHandle::newArray({shown, off, noPrint, base});
        pdf.getRoot().replaceKey("/OCProperties", QPDFObjectHandle::newDictionary(
                                                      {{"/OCGs", groups},
                                                       {"/D", QPDFObjectHandle::newDictionary({{"/BaseState", QPDFObjectHandle::newName("/OFF")},
                                                                                              {"/ON", QPDFObjectHandle::newArray({shown, noPrint})}})}}));
        fs::create_directories(dir / "src");
        QPDFWriter writer(pdf, (dir / "src/layers.pdf").c_str());
        writer.write();
    }
    // Before merging, the source itself is seen so (the renderer follows the default configuration).
    const Raster before = render(dir / "src/layers.pdf", 1, scratch);
    ASSERT_TRUE(before.dark(40, 40));
    ASSERT_EQ(before.count(&Raster::red), 0);
    ASSERT_EQ(before.count(&Raster::green), 0);

    const std::string target = dir / "out/layers.pdf";
    ASSERT_TRUE(save(json::array({sheet(300, 200, {slot(id("layers.pdf"), 1, 0, 0, 300, 200)})}), target));
    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.dark(40, 40)) << "the shown layer";
    EXPECT_EQ(r.count(&Raster::red), 0) << "the layer off by default";
    EXPECT_EQ(r.count(&Raster::blue), 0) << "the layer never printed";
    EXPECT_EQ(r.count(&Raster::green), 0) << "the form whose group the base state hides";
}

TEST_F(MergedPdfTest, PagesAreFittedTurnedAndCroppedIntoTheirBoxes) {
    struct Probe {
        int x, y;
        bool dark;
    };
    struct Case {
        std::string file;
        int turn;
        double x, y, w, h;
        std::vector<Probe> probes;  // sheet pixels (72 dpi, from the top-left)
    };
    // Sheet 400 × 400. The marked pages carry a 40-point square in their top-left corner (the
    // rotated page shows it top-right); a box of the page's proportions shows it at scale 1.
    const std::vector<Case> cases = {
        {"text.pdf", 0, 50, 50, 300, 200, {{60, 60, true}, {340, 60, false}, {60, 240, false}, {340, 240, false}}},
        // a quarter turn clockwise: the top edge goes to the right side
        {"text.pdf", 1, 50, 50, 200, 300, {{240, 60, true}, {60, 60, false}, {60, 340, false}, {240, 340, false}}},
        {"rotated.pdf", 0, 50, 50, 200, 300, {{240, 60, true}, {60, 60, false}, {60, 340, false}, {240, 340, false}}},
        {"rotated.pdf", 1, 50, 50, 300, 200, {{340, 240, true}, {60, 60, false}, {340, 60, false}, {60, 240, false}}},
        // half a turn: the square goes to the bottom-right; three quarters (a quarter anticlockwise):
        // the top edge goes to the left side, the square to the bottom-left
        {"text.pdf", 2, 50, 50, 300, 200, {{340, 240, true}, {60, 60, false}, {340, 60, false}, {60, 240, false}}},
        {"text.pdf", 3, 50, 50, 200, 300, {{60, 340, true}, {60, 60, false}, {240, 60, false}, {240, 340, false}}},
        // the page its /Rotate 90 shows turned: half a turn more puts the square bottom-left, three
        // quarters more sets the page as drawn, the square top-left
        {"rotated.pdf", 2, 50, 50, 200, 300, {{60, 340, true}, {60, 60, false}, {240, 60, false}, {240, 340, false}}},
        {"rotated.pdf", 3, 50, 50, 300, 200, {{60, 60, true}, {340, 60, false}, {60, 240, false}, {340, 240, false}}},
        // a box wider than the page: the page keeps its proportions, centred (drawn 150 × 100 at 125, 50)
        {"text.pdf", 0, 50, 50, 300, 100, {{135, 60, true}, {115, 60, false}, {60, 60, false}, {162, 60, false}}},
        // larger: a third more, the square is 53 points
        {"text.pdf", 0, 0, 0, 400, 266.67, {{45, 45, true}, {60, 60, false}}},
        // the crop box fills the box; what lies outside it (the strip, the rest of the media box) does not show
        {"cropped.pdf", 0, 50, 50, 200, 200, {{57, 57, true}, {70, 57, false}, {57, 70, false}, {150, 245, false},
                                               {150, 280, false}, {20, 20, false}}},
        // turned, the crop box still bounds it: the square in the corner the turn takes it to, the
        // strip below the crop box (above it, upside down) and the rest of the media box not shown
        {"cropped.pdf", 1, 50, 50, 200, 200, {{243, 57, true}, {57, 57, false}, {243, 70, false}, {20, 150, false}}},
        {"cropped.pdf", 2, 50, 50, 200, 200, {{243, 243, true}, {57, 57, false}, {230, 243, false}, {150, 40, false},
                                               {150, 20, false}, {380, 380, false}}},
        {"cropped.pdf", 3, 50, 50, 200, 200, {{57, 243, true}, {57, 57, false}, {243, 243, false}, {380, 150, false}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file + " turn " + std::to_string(c.turn) + " case " + std::to_string(i));
        const std::string target = dir / ("out/placed" + std::to_string(i) + ".pdf");
        ASSERT_TRUE(save(json::array({sheet(400, 400, {slot(id(c.file), 1, c.x, c.y, c.w, c.h, c.turn)})}), target));
        const Raster r = render(target, 1, scratch);
        ASSERT_EQ(r.width, 400u);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(r.dark(p.x, p.y), p.dark) << "at " << p.x << "," << p.y;
            if (!p.dark) {
                EXPECT_TRUE(r.white(p.x, p.y)) << "at " << p.x << "," << p.y;
            }
        }
    }
}

TEST_F(MergedPdfTest, ImagesAreEmbeddedAndFillTheirBoxes) {
    const std::string png = id("alpha.png"), jpeg = id("tiny.jpg");
    const std::string target = dir / "out/images.pdf";
    // The JPEG (16 × 8) upright and turned, the PNG (4 × 2) twice: each image is stored once.
    ASSERT_TRUE(save(json::array({sheet(400, 400, {slot(jpeg, 1, 0, 0, 160, 80), slot(jpeg, 1, 200, 0, 80, 160, 1),
                                                   slot(png, 1, 0, 200, 160, 80), slot(png, 1, 200, 200, 160, 80)})}),
                     target));
    QPDF out;
    out.processFile(target.c_str());
    PageDrawing d = drawingOf(QPDFPageDocumentHelper(out).getAllPages().at(0));
    ASSERT_EQ(d.images.size(), 2u);
    for (QPDFObjectHandle image : d.images) {
        QPDFObjectHandle dict = image.getDict();
        EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), 8);
        EXPECT_EQ(dict.getKey("/ColorSpace").getName(), "/DeviceRGB");
        if (dict.getKey("/Filter").isNameAndEquals("/DCTDecode")) {
            EXPECT_EQ(dict.getKey("/Width").getIntValue(), 16);
            EXPECT_EQ(dict.getKey("/Height").getIntValue(), 8);
            auto raw = image.getRawStreamData();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), tinyJPEG())
                << "JPEG bytes are kept as they are";
        } else {
            EXPECT_TRUE(dict.getKey("/Filter").isNameAndEquals("/FlateDecode"));
            EXPECT_EQ(dict.getKey("/Width").getIntValue(), 4);
            EXPECT_EQ(dict.getKey("/Height").getIntValue(), 2);
            auto data = image.getStreamData(qpdf_dl_generalized);
            const std::string rgb(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
            ASSERT_EQ(rgb.size(), 4u * 2 * 3);
            EXPECT_EQ(rgb.substr(0, 3), std::string("\xff\xff\xff")) << "transparency shows white";
            EXPECT_EQ(rgb.substr(9, 3), std::string("\x00\x00\xff", 3));
        }
    }

    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.red(20, 40));
    EXPECT_TRUE(r.blue(140, 40));
    // Turned: the left half (red) goes to the top.
    EXPECT_TRUE(r.red(240, 20));
    EXPECT_TRUE(r.blue(240, 140));
    // The PNG fills its box: white (transparent) left, blue right.
    EXPECT_TRUE(r.white(20, 240));
    EXPECT_TRUE(r.blue(140, 240));
    EXPECT_TRUE(r.blue(340, 270));
    EXPECT_TRUE(r.white(170, 240)) << "nothing outside the box";
}

TEST_F(MergedPdfTest, PicturesTurnWithTheirSlots) {
    const std::string target = dir / "out/turned-pictures.pdf";
    // The 16 × 8 picture (red left, blue right) half turned and three quarters turned; the photo its
    // EXIF shows a quarter clockwise, three quarters more: as stored, 16 × 8 again.
    ASSERT_TRUE(save(json::array({sheet(400, 400, {slot(id("tiny.jpg"), 1, 0, 0, 160, 80, 2),
                                                   slot(id("tiny.jpg"), 1, 200, 0, 80, 160, 3),
                                                   slot(id("exif6.jpg"), 1, 0, 200, 160, 80, 3)})}),
                     target));
    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.blue(20, 40)) << "half a turn: the right half goes to the left";
    EXPECT_TRUE(r.red(140, 40));
    EXPECT_TRUE(r.blue(240, 20)) << "three quarters: the left edge goes to the bottom";
    EXPECT_TRUE(r.red(240, 140));
    EXPECT_TRUE(r.red(20, 240)) << "EXIF's quarter and three more: as stored";
    EXPECT_TRUE(r.blue(140, 240));
    EXPECT_TRUE(r.white(240, 240)) << "nothing outside the boxes";
}

TEST_F(MergedPdfTest, APhotoIsShownAsItsExifOrientationSays) {
    const std::string target = dir / "out/photos.pdf";
    // The 16 × 8 picture (red left, blue right) shown half turned, a quarter clockwise (8 × 16) and a
    // quarter anticlockwise, each in a box of the shape it is shown in.
    ASSERT_TRUE(save(json::array({sheet(400, 400, {slot(id("exif3.jpg"), 1, 0, 0, 160, 80),
                                                   slot(id("exif6.jpg"), 1, 200, 0, 80, 160),
                                                   slot(id("exif8.jpg"), 1, 200, 200, 80, 160)})}),
                     target));
    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.blue(20, 40));
    EXPECT_TRUE(r.red(140, 40));
    EXPECT_TRUE(r.red(240, 20)) << "a quarter clockwise: the left edge goes to the top";
    EXPECT_TRUE(r.blue(240, 140));
    EXPECT_TRUE(r.blue(240, 220)) << "a quarter anticlockwise: the left edge goes to the bottom";
    EXPECT_TRUE(r.red(240, 340));
}

TEST_F(MergedPdfTest, AHundredInvoicesMakeAFileNoLargerThanTheirSum) {
    json slots = json::array();
    json sheets = json::array();
    uintmax_t inputs = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "many/invoice" + std::to_string(i) + ".pdf";
        writePdf(dir / ("src/" + name),
                 {pageOf(markedContent("INVOICE NO " + std::to_string(10000 + i)), "", "[0 0 595.28 396.85]")});
        inputs += fs::file_size(dir / ("src/" + name));
        const std::string file = id(name);
        if (i % 2 == 0) sheets.push_back(sheet(595.28, 841.89, json::array()));
        sheets.back()["slots"].push_back(slot(file, 1, 11.5, i % 2 ? 432 : 11.5, 572.2, 381.5));
    }
    // The same file twice is stored once.
    sheets.back()["slots"].push_back(sheets.back()["slots"][0]);
    const std::string target = dir / "out/many.pdf";
    ASSERT_TRUE(save(sheets, target));

    EXPECT_LE(fs::file_size(target), inputs);
    QPDF out;
    out.processFile(target.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(pages.size(), 50u);
    EXPECT_EQ(drawingOf(pages.back()).forms.size(), 2u);
    const std::vector<std::string> pageWords = pdfPageTexts(target, scratch);
    ASSERT_EQ(pageWords.size(), 50u);
    for (int i = 0; i < 100; ++i) {
        const std::string w = "INVOICE NO " + std::to_string(10000 + i);
        EXPECT_NE(pageWords[i / 2].find(w), std::string::npos) << w << " on page " << i / 2 + 1;
    }
}

// What was imported stays imported: sources deleted, rewritten, replaced or swapped for a
// FIFO after the import still come out as they were, and nothing waits on the FIFO. The save runs
// bounded (a hang guard, not a timing assertion): should it wait after 10 s, the FIFO gets a writer
// that comes and goes, ending the wait.
TEST_F(MergedPdfTest, SourcesChangedOrGoneSinceImportComeOutAsImported) {
    const std::string text = id("text.pdf"), rotated = id("rotated.pdf"), sealed = id("sealed.pdf"),
                      alpha = id("alpha.png");
    fs::remove(dir / "src/text.pdf");
    writePdf(dir / "src/rotated.pdf", {pageOf(markedContent("SOMETHING ELSE"))});
    writeFile(dir / "src/alpha.png", "not a picture any more");
    fs::remove(dir / "src/sealed.pdf");
    ASSERT_EQ(::mkfifo((dir / "src/sealed.pdf").c_str(), 0644), 0) << std::strerror(errno);

    const std::string target = dir / "out/merged.pdf";
    shell.answerSave(target);
    const std::string plan = json{{"sheets", json::array({sheet(400, 400, {slot(text, 1, 0, 0, 300, 200)}),
                                                         sheet(400, 400, {slot(rotated, 1, 0, 0, 200, 300)}),
                                                         sheet(400, 400, {slot(sealed, 2, 0, 0, 300, 200)}),
                                                         sheet(400, 400, {slot(alpha, 1, 0, 0, 40, 20)})})}}
                                 .dump();
    auto call = std::async(std::launch::async, [&] { return app.SaveMergedPdf(plan, "电子发票合并打印.pdf"); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "SaveMergedPdf has not returned after 10 s: it waits on a FIFO";
        while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            const int fd = ::open((dir / "src/sealed.pdf").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    Result<MergedPdfReply> reply = call.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->NeedImages.empty());
    const std::vector<std::string> pageWords = pdfPageTexts(target, scratch);
    ASSERT_EQ(pageWords.size(), 4u);
    EXPECT_NE(pageWords[0].find("ALPHA INVOICE 4471"), std::string::npos) << pageWords[0];
    EXPECT_NE(pageWords[1].find("ROTATED BETA 5582"), std::string::npos) << pageWords[1];
    EXPECT_NE(pageWords[2].find("SECOND PAGE DELTA"), std::string::npos) << pageWords[2];
}

TEST_F(MergedPdfTest, FilesAndPagesThePlanNamesMustExist) {
    const std::string text = id("text.pdf"), jpeg = id("tiny.jpg");
    struct Case {
        json sheets;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::array({sheet(400, 400, {slot(text, 1, 0, 0, 300, 200), slot("0123456789abcdef0123456789abcdef", 1, 0, 0, 1, 1)})}),
         "合并PDF数据无效: 第1张第2个位置的文件未知"},
        {json::array({sheet(400, 400, {}), sheet(400, 400, {slot(text, 2, 0, 0, 300, 200)})}),
         "合并PDF数据无效: 第2张第1个位置的页码超出《text.pdf》的页数（共1页）"},
        {json::array({sheet(400, 400, {slot(jpeg, 2, 0, 0, 300, 200)})}),
         "合并PDF数据无效: 第1张第1个位置的页码超出《tiny.jpg》的页数（共1页）"},
        {json{{"sheets", 1}}, "合并PDF数据无效: 没有页面"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        writeFile(dir / "out/existing.pdf", "old");
        Result<MergedPdfReply> reply = save(c.sheets, dir / "out/existing.pdf");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.message);
        EXPECT_EQ(readFile(dir / "out/existing.pdf"), "old");
        EXPECT_EQ(folderNames(dir / "out"), std::vector<std::string>{"existing.pdf"});
    }
    EXPECT_TRUE(shell.saveDialogs().empty());
}

TEST_F(MergedPdfTest, FilesTheHostCannotDrawAreAskedForAsImages) {
    const std::string text = id("text.pdf"), broken = id("broken.pdf"), badPng = id("bad.png");
    const std::string target = dir / "out/asked.pdf";
    json sheets = json::array({sheet(400, 400, {slot(broken, 1, 0, 0, 300, 200), slot(text, 1, 0, 200, 300, 200)}),
                               sheet(400, 400, {slot(badPng, 1, 0, 0, 200, 100), slot(broken, 2, 0, 200, 300, 200)})});
    Result<MergedPdfReply> reply = save(sheets, target);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->NeedImages, (std::vector<std::string>{broken, badPng}));
    EXPECT_EQ(json(*reply).dump(), R"({"needImages":[")" + broken + R"(",")" + badPng + R"("]})");
    EXPECT_TRUE(shell.saveDialogs().empty());
    EXPECT_TRUE(folderNames(dir / "out").empty());

    // The page sends its renderings of those pages: a 3 × 2 PNG for the broken PDF's pages, 2 × 1 for
    // the image.
    writePNG(scratch / "page.png", {{0xff0000ff, 0xff0000ff, 0xff0000ff}, {0xff0000ff, 0xff0000ff, 0xff0000ff}});
    writePNG(scratch / "picture.png", {{0x0000ffff, 0x0000ffff}});
    const std::string pageImage = base64Encode(readFile(scratch / "page.png"));
    sheets[0]["slots"][0]["image"] = pageImage;
    sheets[1]["slots"][1]["image"] = pageImage;
    sheets[1]["slots"][0]["image"] = base64Encode(readFile(scratch / "picture.png"));
    shell.answerSave(target);
    reply = app.SaveMergedPdf(json{{"sheets", sheets}}.dump(), "a.pdf");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->NeedImages.empty());
    ASSERT_TRUE(fs::exists(target));

    QPDF out;
    out.processFile(target.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(pages.size(), 2u);
    PageDrawing first = drawingOf(pages[0]), second = drawingOf(pages[1]);
    ASSERT_EQ(first.images.size(), 1u);
    EXPECT_EQ(first.images[0].getDict().getKey("/Width").getIntValue(), 3);
    EXPECT_EQ(first.forms.size(), 1u) << "the readable file is still drawn from itself";
    ASSERT_EQ(second.images.size(), 2u);
    EXPECT_EQ(second.images[1].getObjGen(), first.images[0].getObjGen()) << "one rendering sent twice is stored once";
    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.red(150, 100));
    EXPECT_NE(pdfText(target, scratch).find("ALPHA INVOICE 4471"), std::string::npos);
}

// A PDF written object by object as text (object 1 is the catalog), for structures qpdf would not
// write itself: it walks page trees and copies objects recursively.
std::string rawPdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}
std::string rawStream(const std::string& data, const std::string& keys = "") {
    return "<< /Length " + std::to_string(data.size()) + " " + keys + " >>\nstream\n" + data + "\nendstream";
}
std::string ref(size_t n) { return std::to_string(n) + " 0 R"; }

// Files the page can show but qpdf cannot take whole, each beside a good one: nested page trees
// and resource chains far deeper than any invoice (qpdf walks both recursively: 30,000 levels
// crashed the program), and a content stream of damaged Flate data (it failed the whole batch in
// English). Each is asked back as the page's rendering; the good file is still drawn from itself.
TEST_F(MergedPdfTest, FilesQpdfCannotTakeWholeAreAskedForAsImagesOnTheirOwn) {
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string words = markedContent("ODD BUT SHOWN");
    const auto page = [&](const std::string& parent, const std::string& resources, const std::string& contents) {
        return "<< /Type /Page /Parent " + parent + " /MediaBox [0 0 300 200] /Resources " + resources +
               " /Contents " + contents + " >>";
    };
    // 1 catalog, 2 font, 3 contents, 4 page, 5… page tree from the root down to the page.
    std::vector<std::string> deep = {"<< /Type /Catalog /Pages 5 0 R >>", font, rawStream(words), ""};
    const size_t levels = 30000;
    for (size_t i = 0; i < levels; ++i) {
        const size_t self = 5 + i;
        const std::string kid = i + 1 < levels ? ref(self + 1) : ref(4);
        deep.push_back("<< /Type /Pages /Count 1 /Kids [" + kid + "]" + (i ? " /Parent " + ref(self - 1) : "") + " >>");
    }
    deep[3] = page(ref(5 + levels - 1), "<< /Font << /F1 2 0 R >> >>", ref(3));
    writeFile(dir / "src/deep-tree.pdf", rawPdf(deep));

    // 1 catalog, 2 pages, 3 page, 4 font, 5 contents, 6… a chain of 100,000 dictionaries.
    std::vector<std::string> chain = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                      page(ref(2), "<< /Font << /F1 4 0 R >> /Chain 6 0 R >>", ref(5)), font,
                                      rawStream(words)};
    for (size_t i = 0; i < 100000; ++i) chain.push_back("<< /Next " + ref(7 + i) + " >>");
    chain.push_back("<< >>");
    writeFile(dir / "src/resource-chain.pdf", rawPdf(chain));

    // The page's text, then a second content stream whose Flate data is noise.
    writeFile(dir / "src/damaged-flate.pdf",
              rawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                      page(ref(2), "<< /Font << /F1 4 0 R >> >>", "[5 0 R 6 0 R]"), font, rawStream(words),
                      rawStream("x\x9c not deflate data at all \x01\x02\x03", "/Filter /FlateDecode")}));

    const std::string text = id("text.pdf");
    const std::vector<std::string> odd = {id("deep-tree.pdf"), id("resource-chain.pdf"), id("damaged-flate.pdf")};
    json sheets = json::array();
    for (const std::string& file : odd) sheets.push_back(sheet(400, 400, {slot(file, 1, 0, 0, 300, 200), slot(text, 1, 0, 200, 300, 200)}));
    const std::string target = dir / "out/odd.pdf";
    Result<MergedPdfReply> reply = save(sheets, target);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->NeedImages, odd);

    writePNG(scratch / "page.png", {{0xff0000ff, 0xff0000ff, 0xff0000ff}, {0xff0000ff, 0xff0000ff, 0xff0000ff}});
    for (json& s : sheets) s["slots"][0]["image"] = base64Encode(readFile(scratch / "page.png"));
    reply = save(sheets, target);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->NeedImages.empty());
    const std::vector<std::string> pageWords = pdfPageTexts(target, scratch);
    ASSERT_EQ(pageWords.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(pageWords[i].find("ALPHA INVOICE 4471"), std::string::npos) << i;
        EXPECT_EQ(pageWords[i].find("ODD BUT SHOWN"), std::string::npos) << i;
        EXPECT_TRUE(render(target, i + 1, scratch).red(150, 100)) << i;
    }
}

// A signature seal is a form field with its own appearance; a form that asks viewers to make
// appearances (/NeedAppearances true) made qpdf leave every widget off the paper while viewers
// show the seal.
TEST_F(MergedPdfTest, ASignatureSealIsKeptWhenTheFormAsksForAppearances) {
    writePdf(dir / "src/signed.pdf",
             {pageOf("BT /F1 14 Tf 20 180 Td (SIGNED EPSILON) Tj ET", "", "[0 0 300 200]",
                     {"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [200 20 280 100] /F 132 "
                      "/AP << /N (1 0 0 rg 0 0 80 80 re f|[0 0 80 80]) >> >>"})});
    {
        QPDF pdf;
        pdf.processFile((dir / "src/signed.pdf").c_str());
        QPDFObjectHandle widget = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle().getKey("/Annots").getArrayItem(0);
        QPDFObjectHandle form = QPDFObjectHandle::newDictionary();
        form.replaceKey("/Fields", QPDFObjectHandle::newArray({widget}));
        form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
        form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(1));
        pdf.getRoot().replaceKey("/AcroForm", form);
        QPDFWriter w(pdf, (dir / "src/signed.pdf").c_str());
        w.write();
    }
    const std::string target = dir / "out/signed.pdf";
    ASSERT_TRUE(save(json::array({sheet(300, 200, {slot(id("signed.pdf"), 1, 0, 0, 300, 200)})}), target));
    const Raster r = render(target, 1, scratch);
    EXPECT_TRUE(r.red(240, 140)) << "the seal at [200 20 280 100]";
    EXPECT_NE(pdfText(target, scratch).find("SIGNED EPSILON"), std::string::npos);
}

TEST_F(MergedPdfTest, TheTargetIsReplacedOnlyBySuccess) {
    const json sheets = json::array({sheet(400, 400, {slot(id("text.pdf"), 1, 0, 0, 300, 200)})});
    const std::string target = dir / "out/existing.pdf";
    writeFile(target, "old");

    // Cancelled (empty or blank answer): success, nothing written.
    for (const std::string answer : {"", "  "}) {
        Result<MergedPdfReply> reply = save(sheets, answer);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_TRUE(reply->NeedImages.empty());
    }
    EXPECT_EQ(readFile(target), "old");

    // A folder that cannot be written, and a target that is a folder: the old file stays, no
    // temporary file is left.
    fs::permissions(dir / "out", fs::perms(0555));
    Result<MergedPdfReply> failed = Result<MergedPdfReply>(Error("not run"));
    {
        UnprivilegedFileAccess asUser;
        failed = save(sheets, target);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "写入文件失败: " + target + ": 权限不够");
    fs::permissions(dir / "out", fs::perms(0755));
    EXPECT_EQ(readFile(target), "old");

    fs::create_directories(dir / "out/folder.pdf/inside");
    failed = save(sheets, dir / "out/folder.pdf");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("写入文件失败: " + (dir / "out/folder.pdf") + ": ", 0), 0u)
        << failed.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "out/folder.pdf/inside"));

    const std::string missingFolder = dir / "out/none/a.pdf";
    failed = save(sheets, missingFolder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "写入文件失败: " + missingFolder + ": 没有那个文件或目录");
    EXPECT_EQ(folderNames(dir / "out"), (std::vector<std::string>{"existing.pdf", "folder.pdf"}));

    shell.failSave("对话框不可用");
    failed = app.SaveMergedPdf(json{{"sheets", sheets}}.dump(), "a.pdf");
    EXPECT_EQ(failed.error().message(), "打开保存对话框失败: 对话框不可用");

    // Success replaces the old file whole, readable like any saved file.
    Result<MergedPdfReply> reply = save(sheets, " " + target + " ");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(readFile(target).rfind("%PDF-", 0), 0u);
    EXPECT_EQ(fileMode(target), 0644u);
    EXPECT_EQ(folderNames(dir / "out"), (std::vector<std::string>{"existing.pdf", "folder.pdf"}));
    EXPECT_NE(pdfText(target, scratch).find("ALPHA INVOICE 4471"), std::string::npos);
}

TEST_F(MergedPdfTest, PrintingHandsTheSameVectorDocumentToThePrinter) {
    std::map<std::string, BoundMethod> table;
    for (BoundMethod& m : boundMethods(app)) table.emplace(m.name, std::move(m));
    ASSERT_TRUE(table.count("PrintMergedPdf"));
    EXPECT_EQ(table["PrintMergedPdf"].args, std::vector<ArgType>{ArgType::Text});
    const auto print = [&](const json& sheets) {
        return table["PrintMergedPdf"].invoke(json::array({json{{"sheets", sheets}}.dump()}));
    };

    const std::string text = id("text.pdf"), jpeg = id("tiny.jpg"), broken = id("broken.pdf");
    json sheets = json::array({sheet(595.28, 841.89, {slot(text, 1, 34.3, 34.3, 526.68, 351.12),
                                                      slot(jpeg, 1, 34.3, 441, 526.68, 263.34)}),
                               sheet(841.89, 595.28, {slot(broken, 1, 20, 20, 300, 200)})});

    // A file the host cannot draw: asked for, nothing printed yet.
    CallOutcome called = print(sheets);
    ASSERT_TRUE(called.ok) << called.value.dump();
    EXPECT_EQ(called.value.dump(), R"({"needImages":[")" + broken + R"("]})");
    EXPECT_EQ(shell.printCount(), 0);

    writePNG(scratch / "page.png", {{0xff0000ff, 0xff0000ff, 0xff0000ff}, {0xff0000ff, 0xff0000ff, 0xff0000ff}});
    sheets[1]["slots"][0]["image"] = base64Encode(readFile(scratch / "page.png"));
    called = print(sheets);
    ASSERT_TRUE(called.ok) << called.value.dump();
    EXPECT_EQ(called.value.dump(), R"({"needImages":[]})");
    ASSERT_EQ(shell.printed().size(), 1u);
    EXPECT_TRUE(shell.saveDialogs().empty()) << "printing asks for no file";

    // The document as saved: A4 pages in their orientation, the PDF drawn as vectors with its text,
    // the photo embedded from its own file as it is.
    const std::string printed = dir / "out/printed.pdf";
    writeFile(printed, shell.printed()[0]);
    QPDF out;
    out.processFile(printed.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(rectText(pages[0].getMediaBox()), "0.00 0.00 595.28 841.89");
    EXPECT_EQ(rectText(pages[1].getMediaBox()), "0.00 0.00 841.89 595.28");
    PageDrawing first = drawingOf(pages[0]);
    EXPECT_EQ(first.forms.size(), 1u);
    ASSERT_EQ(first.images.size(), 1u);
    auto raw = first.images[0].getRawStreamData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), tinyJPEG());
    EXPECT_NE(pdfPageTexts(printed, scratch).at(0).find("ALPHA INVOICE 4471"), std::string::npos);
    EXPECT_TRUE(render(printed, 2, scratch).red(150, 100));

    // A cancelled dialog is success with nothing printed; a failing printer is the print's failure.
    shell.cancelPrint();
    called = print(sheets);
    ASSERT_TRUE(called.ok) << called.value.dump();
    EXPECT_EQ(called.value.dump(), R"({"needImages":[]})");
    shell.failPrint("打印失败");
    called = print(sheets);
    ASSERT_FALSE(called.ok);
    EXPECT_EQ(json(called.value), json("打印失败"));
    EXPECT_EQ(shell.printCount(), 3);
    EXPECT_EQ(shell.printed().size(), 1u);

    // Plans naming files that were never imported, or pages they do not have, reach no printer.
    for (const auto& [bad, message] : std::vector<std::pair<json, std::string>>{
             {json::array({sheet(400, 400, {slot("0123456789abcdef0123456789abcdef", 1, 0, 0, 1, 1)})}),
              "合并PDF数据无效: 第1张第1个位置的文件未知"},
             {json::array({sheet(400, 400, {slot(text, 2, 0, 0, 300, 200)})}),
              "合并PDF数据无效: 第1张第1个位置的页码超出《text.pdf》的页数（共1页）"}}) {
        called = print(bad);
        ASSERT_FALSE(called.ok);
        EXPECT_EQ(json(called.value), json(message));
    }
    EXPECT_EQ(shell.printCount(), 3);
}

TEST(PrintPageSelectionTest, TheChosenPagesAreKeptInDocumentOrder) {
    TempDir dir;
    const std::string source = dir / "three.pdf";
    writePdf(source, {pageOf(markedContent("PAGE ONE")), pageOf(markedContent("PAGE TWO")),
                      pageOf(markedContent("PAGE THREE"), "", "[0 0 400 300]")});
    const std::string pdf = readFile(source);
    EXPECT_EQ(*selectPdfPages(pdf, {}), pdf) << "no ranges: the document as it is";

    struct Case {
        std::vector<std::pair<int, int>> ranges;
        std::vector<std::string> pages;  // "" = refused
    };
    const std::vector<Case> cases = {
        {{{2, 2}}, {"PAGE TWO"}},
        {{{1, 1}, {3, 9}}, {"PAGE ONE", "PAGE THREE"}},
        {{{0, 2}}, {"PAGE ONE", "PAGE TWO"}},
        {{{1, 3}}, {"PAGE ONE", "PAGE TWO", "PAGE THREE"}},
        {{{4, 9}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ranges));
        Result<std::string> chosen = selectPdfPages(pdf, c.ranges);
        if (c.pages.empty()) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().message(), "所选页不在文档中");
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error().message();
        writeFile(dir / "chosen.pdf", *chosen);
        const std::vector<std::string> texts = pdfPageTexts(dir / "chosen.pdf", dir);
        ASSERT_EQ(texts.size(), c.pages.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_NE(texts[i].find(c.pages[i]), std::string::npos) << texts[i];
    }
    // Each page keeps its own size.
    const std::string third = *selectPdfPages(pdf, {{3, 3}});
    QPDF three;
    three.processMemoryFile("three", third.data(), third.size());
    EXPECT_EQ(rectText(QPDFPageDocumentHelper(three).getAllPages().at(0).getMediaBox()), "0.00 0.00 400.00 300.00");
    Result<std::string> garbage = selectPdfPages("not a document", {{1, 1}});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "读取PDF失败: 文件内容无法读取") << "qpdf's own words stay in the log";
}

// How many picture samples each page draws decides how the raster print cuts it into bands: a
// picture inside a form counts, one image named twice counts once, resources the page inherits
// from its page tree count, and a document that does not read gives nothing.
TEST(PrintPageSelectionTest, PicturesOfEachPageAreCountedThroughItsForms) {
    const std::string image = rawStream("x", "/Type /XObject /Subtype /Image /Width 3000 /Height 1000 /ColorSpace /DeviceGray /BitsPerComponent 8");
    const std::string small = rawStream("x", "/Type /XObject /Subtype /Image /Width 10 /Height 20 /ColorSpace /DeviceGray /BitsPerComponent 8");
    const std::string pdf = rawPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources << /XObject << /S " + ref(8) + " >> >> >>",
        // a form that draws the big image, and the same image by a second name
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /F " + ref(6) + " /Again " +
            ref(7) + " >> >> /Contents " + ref(9) + " >>",
        // resources inherited: the small image
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + ref(9) + " >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents " + ref(9) + " >>",
        rawStream("/I Do", "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /I " + ref(7) + " >> >>"),
        image,
        small,
        rawStream(""),
    });
    EXPECT_EQ(pageImageSamples(pdf), (std::vector<uint64_t>{3'000'000, 200, 0}));
    EXPECT_TRUE(pageImageSamples("not a PDF").empty());
}

}  // namespace
}  // namespace tq::test
