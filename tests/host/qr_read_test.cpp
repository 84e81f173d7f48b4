// The host's QR reading: the code as a PDF's picture in every encoding the platform's files use,
// inside a form, on a turned page, beside a logo; a drawn (vector) code through Qt PDF; photos read
// at half size and at full size, turned by EXIF; what the host cannot read left to the page.
// Sources are made here: codes with zxing-cpp's writer, PDFs with qpdf, JPEGs with libjpeg.
#include <cstdio>
#include <random>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <gtest/gtest.h>

#include "pdf_support.h"
#include "app/app.h"
#include "app/bound_methods.h"
#include "core/invoices/qr_read.h"
#include "host_test_support.h"
#include "jpeg_support.h"
#include "scripted_shell.h"
#include "shell/pdf_area_render.h"

namespace tq::test {
namespace {

const std::string kCode = "01,32,,24312000000012345678,1280.50,20240315,12345678901234567890,A1B2";

// The code's modules, one byte a module (0 dark, 255 light), no quiet zone.
GrayImage modules(const std::string& text) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setMargin(0);
    const ZXing::BitMatrix bits = writer.encode(text, 0, 0);
    GrayImage out{bits.width(), bits.height(), {}};
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x) out.pixels.push_back(bits.get(x, y) ? 0 : 255);
    return out;
}

// The code drawn `size` pixels square, edge to edge, as the platform's pictures carry it.
GrayImage codePicture(int size, const std::string& text = kCode) {
    const GrayImage m = modules(text);
    GrayImage out{size, size, std::vector<uint8_t>(size_t(size) * size)};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) out.pixels[size_t(y) * size + x] = m.pixels[size_t(y * m.height / size) * m.width + x * m.width / size];
    return out;
}

// An image XObject of `picture` in one of the encodings real invoices use.
enum class Encoding { FlateRgb, Indexed, OneBit, Dct };

QPDFObjectHandle imageStream(QPDF& pdf, const GrayImage& picture, Encoding encoding) {
    QPDFObjectHandle image = pdf.newStream();
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(picture.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(picture.height));
    std::string data;
    switch (encoding) {
        case Encoding::FlateRgb:  // written Flate-compressed by the writer
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            for (uint8_t g : picture.pixels) data.append(3, char(g));
            image.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
            break;
        case Encoding::Indexed:  // dark blue and white
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::parse("[/Indexed /DeviceRGB 1 <102080FFFFFF>]"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            for (uint8_t g : picture.pixels) data.push_back(g < 128 ? 0 : 1);
            image.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
            break;
        case Encoding::OneBit: {
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
            const int rowBytes = (picture.width + 7) / 8;
            data.assign(size_t(rowBytes) * picture.height, '\0');
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x)
                    if (picture.pixels[size_t(y) * picture.width + x] >= 128) data[size_t(y) * rowBytes + x / 8] |= char(0x80 >> (x % 8));
            image.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
            break;
        }
        case Encoding::Dct:
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            image.replaceStreamData(jpeg(picture, 80), QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
            break;
    }
    return image;
}

struct PdfSpec {
    std::vector<std::pair<std::string, QPDFObjectHandle>> xobjects;  // named resources of the page
    std::string content;
    int rotate = 0;
    std::string fonts = "<< >>";
};

std::string writePdf(QPDF& pdf, const PdfSpec& spec) {
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    for (const auto& [name, object] : spec.xobjects) xobjects.replaceKey(name, object);
    resources.replaceKey("/XObject", xobjects);
    resources.replaceKey("/Font", QPDFObjectHandle::parse(spec.fonts));
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", pdf.newStream(spec.content));
    if (spec.rotate) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(spec.rotate));
    QPDFPageDocumentHelper(pdf).addPage(page, false);
    return pdfBytes(pdf);
}

// An A4 invoice page with the code as a picture 2 cm square near its top-left corner.
std::string pictureInvoice(Encoding encoding, int size, int rotate = 0, const std::string& text = "", const std::string& fonts = "<< >>") {
    QPDF pdf;
    pdf.emptyPDF();
    return writePdf(pdf, {{{"/Im0", imageStream(pdf, codePicture(size), encoding)}}, "q 57 0 0 57 40 745 cm /Im0 Do Q " + text, rotate, fonts});
}

// The code's picture inside a form XObject, as some issuers' templates place it.
std::string formInvoice() {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle form = pdf.newStream("q 57 0 0 57 0 0 cm /Im0 Do Q");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 57 57]"));
    form.getDict().replaceKey("/Matrix", QPDFObjectHandle::parse("[1 0 0 1 40 745]"));
    QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
    resources.getKey("/XObject").replaceKey("/Im0", imageStream(pdf, codePicture(148), Encoding::FlateRgb));
    form.getDict().replaceKey("/Resources", resources);
    return writePdf(pdf, {{{"/Fm0", form}}, "/Fm0 Do"});
}

// A square logo of noise (read first: it is the smaller picture) beside the code.
std::string logoInvoice() {
    QPDF pdf;
    pdf.emptyPDF();
    GrayImage logo{64, 64, std::vector<uint8_t>(64 * 64)};
    std::mt19937 random(7);
    for (uint8_t& p : logo.pixels) p = uint8_t(random() % 2 ? 0 : 255);
    return writePdf(pdf, {{{"/Logo", imageStream(pdf, logo, Encoding::FlateRgb)}, {"/Im0", imageStream(pdf, codePicture(300), Encoding::FlateRgb)}},
                          "q 40 0 0 40 480 760 cm /Logo Do Q q 57 0 0 57 40 745 cm /Im0 Do Q"});
}

// The code drawn as vector squares, 2 points a module: no picture to read.
std::string vectorInvoice() {
    const GrayImage m = modules(kCode);
    std::string content = "0 g\n";
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            if (m.pixels[size_t(y) * m.width + x] == 0) content += std::to_string(40 + 2 * x) + " " + std::to_string(800 - 2 * y) + " 2 2 re\n";
    content += "f\n";
    QPDF pdf;
    pdf.emptyPDF();
    return writePdf(pdf, {{}, content});
}

// A phone photo: white paper, the code near its top-left corner with modules `module` pixels wide.
std::string photo(int width, int height, int module, int exifOrientation = 1) {
    GrayImage page{width, height, std::vector<uint8_t>(size_t(width) * height, 235)};
    const GrayImage m = modules(kCode);
    if (module == 0) return jpeg(page, 85, exifOrientation);
    for (int y = 0; y < m.height * module; ++y)
        for (int x = 0; x < m.width * module; ++x)
            page.pixels[size_t(y + height / 12) * width + x + width / 12] = m.pixels[size_t(y / module) * m.width + x / module] ? 235 : 30;
    return jpeg(page, 85, exifOrientation);
}

TEST(QrReadTest, ReadsTheCodeWhereItLies) {
    struct Case {
        const char* name;
        std::string bytes;
        QrFileKind kind;
        std::string pass;  // "" when the host must leave the file to the page
        int turns;
        PageSize page;
    };
    const PageSize a4{595, 842};
    const std::vector<Case> cases = {
        {"Flate RGB, 300 px", pictureInvoice(Encoding::FlateRgb, 300), QrFileKind::Pdf, "pdf image", 0, a4},
        {"indexed, 75 px", pictureInvoice(Encoding::Indexed, 75), QrFileKind::Pdf, "pdf image", 0, a4},
        {"1-bit, 148 px", pictureInvoice(Encoding::OneBit, 148), QrFileKind::Pdf, "pdf image", 0, a4},
        {"DCT, 300 px", pictureInvoice(Encoding::Dct, 300), QrFileKind::Pdf, "pdf image", 0, a4},
        {"inside a form", formInvoice(), QrFileKind::Pdf, "pdf image", 0, a4},
        // Shown turned a quarter clockwise: three more set it upright.
        {"page /Rotate 90", pictureInvoice(Encoding::FlateRgb, 300, 90), QrFileKind::Pdf, "pdf image", 3, {842, 595}},
        {"a logo beside the code", logoInvoice(), QrFileKind::Pdf, "pdf image", 0, a4},
        {"vector code", vectorInvoice(), QrFileKind::Pdf, "pdf area", 0, a4},
        {"photo, large modules", photo(4000, 3000, 14), QrFileKind::Jpeg, "picture 1/2", 0, {4000, 3000}},
        {"photo, fine modules", photo(4000, 3000, 3), QrFileKind::Jpeg, "picture", 0, {4000, 3000}},
        // Stored as taken, shown a quarter turn clockwise (EXIF 6): the page sees it sideways.
        {"photo, EXIF 6", photo(4000, 3000, 14, 6), QrFileKind::Jpeg, "picture 1/2", 3, {3000, 4000}},
        {"damaged PDF", "%PDF-1.7\nnothing else", QrFileKind::Pdf, "", 0, {}},
        {"no code in the photo", photo(2000, 1500, 0), QrFileKind::Jpeg, "", 0, {2000, 1500}},
    };
    for (const Case& c : cases) {
        const QrReading read = readInvoiceQr(c.bytes, c.kind, renderPdfFirstPageArea);
        if (c.pass.empty()) {
            EXPECT_EQ(read.text, "") << c.name;
        } else {
            EXPECT_EQ(read.text, kCode) << c.name;
            EXPECT_EQ(read.pass.substr(0, c.pass.size()), c.pass) << c.name << ": " << read.pass;
            EXPECT_EQ(read.turns, c.turns) << c.name;
        }
        if (c.page.width > 0) {
            ASSERT_FALSE(read.pages.empty()) << c.name;
            EXPECT_NEAR(read.pages[0].width, c.page.width, 0.01) << c.name;
            EXPECT_NEAR(read.pages[0].height, c.page.height, 0.01) << c.name;
        } else {
            EXPECT_TRUE(read.pages.empty()) << c.name;
        }
    }
}

TEST(QrReadTest, AShopsCodeIsNotAnInvoices) {
    EXPECT_TRUE(looksLikeInvoiceCode(kCode));
    EXPECT_TRUE(looksLikeInvoiceCode("01,10,,123,1.00,20240101"));
    EXPECT_FALSE(looksLikeInvoiceCode("https://shop.example/pay?id=1,2,3,4,5"));
    EXPECT_FALSE(looksLikeInvoiceCode("01,10,,,1.00,20240101"));
    QPDF pdf;
    pdf.emptyPDF();
    const std::string shop = writePdf(pdf, {{{"/Im0", imageStream(pdf, codePicture(200, "https://shop.example/pay"), Encoding::FlateRgb)}},
                                            "q 57 0 0 57 40 745 cm /Im0 Do Q"});
    // Without a renderer only pictures are read: the page reads this file with its own decoders.
    EXPECT_EQ(readInvoiceQr(shop, QrFileKind::Pdf, {}).text, "");
}

// Through the bound method, as the page asks: the reading started at import is waited for; a file
// the host cannot read answers null (the page reads it), an id never handed out is refused.
TEST(QrReadTest, ThePageGetsWhatTheHostReadAtImport) {
    ScopedConfigHome home;
    TempDir dir;
    ScriptedShell shell;
    App app;
    app.startup(shell);
    // With the code, the first page's text items: [text, x, y, width, size] in points to 0.01 from the
    // top-left corner of the page as shown; none when the host cannot map a font (the page reads them).
    const std::string latin = "<< /F0 << /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding /WinAnsiEncoding"
                              " /FirstChar 48 /LastChar 57 /Widths [556 556 556 556 556 556 556 556 556 556] >> >>";
    const std::string unmapped = "<< /F0 << /Type /Font /Subtype /Type0 /BaseFont /SimHei /Encoding /Identity-H /DescendantFonts"
                                 " [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /SimHei /CIDSystemInfo << /Registry (Adobe)"
                                 " /Ordering (Identity) /Supplement 0 >> >>] >> >>";
    writeFile(dir / "picture.pdf", pictureInvoice(Encoding::FlateRgb, 300, 90));
    writeFile(dir / "unreadable.jpg", photo(1200, 900, 0));
    writeFile(dir / "text.pdf", pictureInvoice(Encoding::FlateRgb, 300, 0, "BT /F0 9 Tf 100.123 700 Td (12) Tj ET", latin));
    writeFile(dir / "unmapped.pdf", pictureInvoice(Encoding::FlateRgb, 300, 0, "BT /F0 9 Tf 100 700 Td <0012> Tj ET", unmapped));
    Result<std::vector<InvoiceFileData>> files = app.client().LoadInvoiceFiles(
        {dir / "picture.pdf", dir / "unreadable.jpg", dir / "text.pdf", dir / "unmapped.pdf"});
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 4u);
    std::map<std::string, BoundMethod> table;
    for (BoundMethod& m : boundMethods(app)) table.emplace(m.name, std::move(m));
    ASSERT_TRUE(table.count("ReadInvoiceCode"));
    EXPECT_EQ(table["ReadInvoiceCode"].args, (std::vector<ArgType>{ArgType::Text}));

    CallOutcome picture = table["ReadInvoiceCode"].invoke(nlohmann::json::array({(*files)[0].FileID}));
    ASSERT_TRUE(picture.ok);
    EXPECT_EQ(nlohmann::json(picture.value), nlohmann::json::parse(R"({"pages":[{"pageWidth":842.0,"pageHeight":595.0}],"text":")" +
                                                                   kCode + R"(","turns":3,"pass":"pdf image","textItems":[]})"));
    CallOutcome text = table["ReadInvoiceCode"].invoke(nlohmann::json::array({(*files)[2].FileID}));
    ASSERT_TRUE(text.ok);
    EXPECT_EQ(nlohmann::json(text.value)["textItems"], nlohmann::json::parse(R"([["12",100.12,142.0,10.01,9.0]])"));
    CallOutcome unmappedText = table["ReadInvoiceCode"].invoke(nlohmann::json::array({(*files)[3].FileID}));
    ASSERT_TRUE(unmappedText.ok);
    EXPECT_EQ(nlohmann::json(unmappedText.value)["text"], kCode);
    EXPECT_FALSE(nlohmann::json(unmappedText.value).contains("textItems"));
    CallOutcome unreadable = table["ReadInvoiceCode"].invoke(nlohmann::json::array({(*files)[1].FileID}));
    ASSERT_TRUE(unreadable.ok);
    EXPECT_TRUE(unreadable.value.is_null());
    CallOutcome unknown = table["ReadInvoiceCode"].invoke(nlohmann::json::array({"0123"}));
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(nlohmann::json(unknown.value), nlohmann::json("文件未导入或已失效"));
}

}  // namespace
}  // namespace tq::test
