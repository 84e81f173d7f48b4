// The preview's page images as the host draws them: a PDF page at the edge asked, turned by its
// /Rotate, its seal (a signature field the renderer alone leaves out) drawn; a PNG reduced with its
// transparency kept and never enlarged; a photo turned by its EXIF orientation; what cannot be
// drawn (a page tree nested too deep among it) gives nothing. Sources are made here: PDFs with qpdf, pictures with Qt and libjpeg.
#include <QBuffer>
#include <QImage>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <gtest/gtest.h>

#include "pdf_support.h"
#include "jpeg_support.h"
#include "shell/page_image.h"

namespace tq::test {
namespace {

// A one-page PDF: its media box, /Rotate, content and annotations (written as PDF syntax).
std::string onePagePdf(const std::string& mediaBox, int rotate, const std::string& content, const std::string& annots = "") {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox " + mediaBox + " /Rotate " + std::to_string(rotate) + " /Resources << >> >>"));
    page.replaceKey("/Contents", pdf.newStream(content));
    if (!annots.empty()) {
        QPDFObjectHandle list = QPDFObjectHandle::newArray();
        QPDFObjectHandle annot = pdf.makeIndirectObject(QPDFObjectHandle::parse(annots));
        // the seal's look: a red square filling the field
        QPDFObjectHandle look = pdf.newStream("1 0 0 rg 0 0 80 80 re f");
        look.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 80 80]"));
        look.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
        look.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        annot.replaceKey("/AP", QPDFObjectHandle::parse("<< >>"));
        annot.getKey("/AP").replaceKey("/N", look);
        annot.replaceKey("/P", page);
        list.appendItem(annot);
        page.replaceKey("/Annots", list);
        QPDFObjectHandle form = QPDFObjectHandle::parse("<< /SigFlags 1 >>");
        form.replaceKey("/Fields", QPDFObjectHandle::newArray({annot}));
        pdf.getRoot().replaceKey("/AcroForm", form);
    }
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    return pdfBytes(pdf);
}

std::string png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

QImage decoded(const PageImage& image) { return QImage::fromData(image.bytes); }

TEST(PageImageTest, DrawsEachKindAtTheEdgeAskedAsThePageShowsIt) {
    // a landscape invoice page; the same page box stored portrait and turned by /Rotate 90
    const std::string invoice = onePagePdf("[0 0 595.28 396.85]", 0, "0 0 1 rg 0 0 100 100 re f");
    const std::string turned = onePagePdf("[0 0 200 400]", 90, "0 0 1 rg 0 0 200 100 re f");
    QImage clear(300, 200, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    clear.setPixelColor(10, 10, Qt::black);
    GrayImage photo{400, 200, std::vector<uint8_t>(400 * 200, 128)};
    struct Case {
        const char* name;
        std::string bytes;
        const char* mime;
        int pageNo, edge;
        QSize size;
        const char* type;
    } cases[] = {
        {"a PDF page", invoice, "application/pdf", 1, 1000, {1000, 667}, "image/jpeg"},
        {"a turned PDF page", turned, "application/pdf", 1, 400, {400, 200}, "image/jpeg"},
        {"a PNG reduced", png(clear), "image/png", 1, 150, {150, 100}, "image/png"},
        {"a PNG never enlarged", png(clear), "image/png", 1, 1000, {300, 200}, "image/png"},
        {"a photo turned a quarter by EXIF", jpeg(photo, 90, 6), "image/jpeg", 1, 100, {50, 100}, "image/jpeg"},
    };
    for (const Case& c : cases) {
        std::optional<PageImage> image = drawPageImage(c.bytes, c.mime, c.pageNo, c.edge);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->mimeType, c.type) << c.name;
        EXPECT_EQ(decoded(*image).size(), c.size) << c.name;
    }
    // the turned page's blue band, along the page's stored bottom edge, shows on the left
    const QImage turnedImage = decoded(*drawPageImage(turned, "application/pdf", 1, 400));
    EXPECT_LT(turnedImage.pixelColor(20, 100).red(), 80);
    EXPECT_GT(turnedImage.pixelColor(380, 100).red(), 200);
    // the reduced PNG keeps what is transparent
    EXPECT_EQ(decoded(*drawPageImage(png(clear), "image/png", 1, 150)).pixelColor(100, 60).alpha(), 0);
}

TEST(PageImageTest, ASealThatIsASignatureFieldIsDrawn) {
    const std::string signed_ = onePagePdf("[0 0 300 200]", 0, "",
                                           "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [200 20 280 100] /F 4 >>");
    std::optional<PageImage> image = drawPageImage(signed_, "application/pdf", 1, 300);
    ASSERT_TRUE(image);
    const QImage drawn = decoded(*image);
    ASSERT_EQ(drawn.size(), QSize(300, 200));
    const QColor seal = drawn.pixelColor(240, 140), paper = drawn.pixelColor(100, 100);
    EXPECT_GT(seal.red(), 200);
    EXPECT_LT(seal.green(), 60);
    EXPECT_EQ(paper, QColor(Qt::white));
}

// A page tree nested `levels` deep down to its one page, written by hand (qpdf itself would walk it).
std::string deepTreePdf(int levels) {
    std::string out = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 3 0 R >> endobj\n";
    out += "2 0 obj << /Type /Page /Parent " + std::to_string(2 + levels) + " 0 R /MediaBox [0 0 300 200] >> endobj\n";
    for (int i = 0; i < levels; ++i) {
        const int self = 3 + i;
        const std::string kid = i + 1 < levels ? std::to_string(self + 1) : "2";
        out += std::to_string(self) + " 0 obj << /Type /Pages /Count 1 /Kids [" + kid + " 0 R]" +
               (i ? " /Parent " + std::to_string(self - 1) + " 0 R" : "") + " >> endobj\n";
    }
    return out + "trailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST(PageImageTest, WhatCannotBeDrawnGivesNothing) {
    const std::string invoice = onePagePdf("[0 0 300 200]", 0, "");
    ASSERT_TRUE(drawPageImage(deepTreePdf(5), "application/pdf", 1, 300)) << "a tree a few levels deep is drawn";
    // the renderer takes minutes over a tree thousands deep, holding every other drawing meanwhile
    EXPECT_FALSE(drawPageImage(deepTreePdf(300), "application/pdf", 1, 300)) << "a tree deeper than qpdf walks";
    EXPECT_FALSE(drawPageImage(invoice, "application/pdf", 2, 500)) << "a page past the last";
    EXPECT_FALSE(drawPageImage(invoice, "application/pdf", 1, 0)) << "no size";
    EXPECT_FALSE(drawPageImage(invoice, "application/pdf", 1, 5000)) << "past the largest edge";
    EXPECT_FALSE(drawPageImage("not a document", "application/pdf", 1, 500));
    EXPECT_FALSE(drawPageImage("not a picture", "image/png", 1, 500));
    EXPECT_FALSE(drawPageImage(invoice, "application/xml", 1, 500));
}

}  // namespace
}  // namespace tq::test
