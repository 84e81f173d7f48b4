// An invoice's data as its files carry it beside the QR code: the platform's XML, an OFD's
// CustomData, a PDF's attached XML; and how import hands it to the page with the file's format.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/app.h"
#include "core/invoices/invoice_data.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

// The platform's XML of a 数电专票, as its batch download holds it (shortened).
const std::string kPlatformXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<EInvoice>
  <Header>
    <EIid>24442000000012345678</EIid>
    <InherentLabel><EInvoiceType><LabelCode>01</LabelCode><LabelName>增值税专用发票</LabelName></EInvoiceType></InherentLabel>
  </Header>
  <EInvoiceData>
    <SellerInformation><SellerName>广州样例信息技术有限公司</SellerName></SellerInformation>
    <BasicInformation>
      <TotalAmWithoutTax>1886.79</TotalAmWithoutTax>
      <TotalTaxAm>113.21</TotalTaxAm>
      <TotalTax-includedAmount>2000.00</TotalTax-includedAmount>
    </BasicInformation>
    <AdditionalInformation><OriginalInvoiceNumber>11111111111111111111</OriginalInvoiceNumber></AdditionalInformation>
  </EInvoiceData>
  <TaxSupervisionInfo>
    <InvoiceNumber>24442000000012345678</InvoiceNumber>
    <IssueTime>2024-03-15 10:21:09</IssueTime>
  </TaxSupervisionInfo>
</EInvoice>)";

// Flattens the result into one line so that a whole invoice compares as a string. to_string writes
// six decimals and the cut keeps two: 1886.790000 has its point at index 4, so seven characters
// remain, 1886.79. A missing amount shows as "-", a missing invoice as "none".
std::string describe(const std::optional<InvoiceData>& d) {
    if (!d) return "none";
    return d->type + "|" + d->code + "|" + d->number + "|" + d->date + "|" +
           (d->amount ? std::to_string(*d->amount).substr(0, std::to_string(*d->amount).find('.') + 3) : "-") + "|" +
           d->checkCode;
}

// Different XML dialects must end in the same fields, with dates as YYYY-MM-DD and the amount as a
// plain number.
TEST(InvoiceData, FromXml) {
    struct Case {
        std::string what, xml, want;
    };
    // The platform row expects the amount without tax, 1886.79 and not 2000.00, and the invoice's
    // own number rather than the original invoice's. The railway row has only a total, so that is
    // used: "¥1,234.50" loses its sign and comma, and 2025年1月8日 is padded to 2025-01-08. A missing
    // number means no invoice, while an unreadable amount only leaves the amount out. The cut-off
    // text still holds a complete EIid element, yet yields nothing.
    const std::vector<Case> cases = {
        {"platform", kPlatformXml, "31||24442000000012345678|2024-03-15|1886.79|"},
        {"railway ticket with prefixes, total only",
         R"(<rai:Ticket xmlns:rai="urn:x"><rai:InvoiceNumber>25119000000000000001</rai:InvoiceNumber>)"
         R"(<rai:IssueDate>2025年1月8日</rai:IssueDate><rai:InvoiceTypeName>电子发票（铁路电子客票）</rai:InvoiceTypeName>)"
         R"(<rai:TotalAmountWithTax>¥1,234.50</rai:TotalAmountWithTax></rai:Ticket>)",
         "51||25119000000000000001|2025-01-08|1234.50|"},
        {"older invoice with code and check code",
         "<Invoice><InvoiceCode>044002000111</InvoiceCode><InvoiceNo>12345678</InvoiceNo><IssueDate>20200105</IssueDate>"
         "<CheckCode>12345678901234567890</CheckCode><InvoiceType>10</InvoiceType><TotalAmountWithoutTax>8.80</TotalAmountWithoutTax></Invoice>",
         "10|044002000111|12345678|2020-01-05|8.80|12345678901234567890"},
        {"no number", "<EInvoice><TaxSupervisionInfo><IssueTime>2024-01-01</IssueTime></TaxSupervisionInfo></EInvoice>", "none"},
        {"amount not a number", "<EInvoice><InvoiceNumber>1</InvoiceNumber><TotalAmWithoutTax>abc</TotalAmWithoutTax></EInvoice>", "||1||-|"},
        {"not XML", "%PDF-1.7 not xml at all", "none"},
        {"cut off", kPlatformXml.substr(0, 200), "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(invoiceDataFromXml(c.xml)), c.want) << c.what;
}

// The same fields from name and value pairs. No pair gives a type, so that part stays empty; the
// amount is 合计金额 without the 11.50 of tax, and the check code keeps its spaces.
TEST(InvoiceData, FromCustomData) {
    EXPECT_EQ(describe(invoiceDataFromCustomData({{"发票代码", "044031900111"}, {"发票号码", "12345678"},
                                                  {"开票日期", "2020年01月05日"}, {"合计金额", "88.50"},
                                                  {"合计税额", "11.50"}, {"校验码", "0123 4567 8901 2345 6789"}})),
              "|044031900111|12345678|2020-01-05|88.50|0123 4567 8901 2345 6789");
    // As with XML, a code without a number does not make an invoice.
    EXPECT_EQ(describe(invoiceDataFromCustomData({{"发票代码", "044031900111"}})), "none");
}

// What the data names of the printed invoice: party, amounts, item, issuer, and the category the
// list groups it by.
std::string printed(const std::optional<InvoiceData>& d) {
    if (!d) return "none";
    // Formats to two decimals, with "-" for an absent amount so that it can't be mistaken for
    // 0.00.
    const auto money = [](const std::optional<double>& v) {
        if (!v) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", *v);
        return std::string(text);
    };
    // Text fields that are missing stay empty, which shows as neighbouring bars in the expected
    // strings.
    return d->category + "|" + d->title + "|" + d->sellerName + "|" + d->sellerTaxId + "|" + d->buyerName + "|" +
           d->buyerTaxId + "|" + money(d->amountBeforeTax) + "|" + money(d->taxAmount) + "|" + money(d->totalWithTax) +
           "|" + d->itemName + "|" + d->issuer + "|" + d->traveller;
}

TEST(InvoiceData, PrintedFields) {
    // Two items are listed, so the expected line also settles that the first one is reported.
    const std::string full = R"(<EInvoice><Header><InherentLabel><EInvoiceType><LabelCode>02</LabelCode>)"
                             R"(<LabelName>普通发票</LabelName></EInvoiceType></InherentLabel></Header><EInvoiceData>)"
                             R"(<SellerInformation><SellerIdNum>91440101MA5C000000</SellerIdNum><SellerName>乙公司</SellerName></SellerInformation>)"
                             R"(<BuyerInformation><BuyerIdNum>91310000MA1K000000</BuyerIdNum><BuyerName>甲公司</BuyerName></BuyerInformation>)"
                             R"(<BasicInformation><TotalAmWithoutTax>100.00</TotalAmWithoutTax><TotalTaxAm>6.00</TotalTaxAm>)"
                             R"(<TotalTax-includedAmount>106.00</TotalTax-includedAmount><Drawer>张三</Drawer></BasicInformation>)"
                             R"(<IssuItemInformation><ItemName>*经营租赁*通行费</ItemName></IssuItemInformation>)"
                             R"(<IssuItemInformation><ItemName>第二项</ItemName></IssuItemInformation></EInvoiceData>)"
                             R"(<TaxSupervisionInfo><InvoiceNumber>1</InvoiceNumber></TaxSupervisionInfo></EInvoice>)";
    // 通行费 appears only in the item name, after *经营租赁*, so the category has to be drawn from there;
    // the title still comes from LabelName.
    EXPECT_EQ(printed(invoiceDataFromXml(full)),
              "通行费|普通发票|乙公司|91440101MA5C000000|甲公司|91310000MA1K000000|100.00|6.00|106.00|*经营租赁*通行费|张三|");
    // This XML has no item, buyer or tax numbers: those fields stay empty and the category falls
    // back to the general 发票.
    EXPECT_EQ(printed(invoiceDataFromXml(kPlatformXml)),
              "发票|增值税专用发票|广州样例信息技术有限公司||||1886.79|113.21|2000.00|||");
    // A ticket's price counts as the total with tax. The amount before tax and the tax stay "-"
    // instead of being worked out from it, and the passenger is the traveller, not the buyer.
    EXPECT_EQ(printed(invoiceDataFromXml(R"(<Ticket><InvoiceNumber>2</InvoiceNumber><InvoiceTypeName>电子发票（铁路电子客票）</InvoiceTypeName>)"
                                         R"(<TicketPrice>354.00</TicketPrice><PassengerName>张三</PassengerName></Ticket>)")),
              "火车票|电子发票（铁路电子客票）|||||-|-|354.00|||张三");
    // Whole numbers such as "100" are read as well and print as 100.00.
    EXPECT_EQ(printed(invoiceDataFromCustomData({{"发票号码", "3"}, {"销售方名称", "乙公司"}, {"购买方纳税人识别号", "91310000MA1K000000"},
                                                {"合计金额", "100"}, {"合计税额", "6"}, {"价税合计", "106"}})),
              "发票||乙公司|||91310000MA1K000000|100.00|6.00|106.00|||");
}

// A PDF with `xml` attached under `name`; its catalog packed into an object stream, as PDF 1.5
// writers do.
std::string pdfWithAttachment(const std::string& name, const std::string& xml) {
    // Builds the file in memory, starting from an empty document with one blank A4 page (595 by
    // 842 points). An empty `xml` leaves the attachment out altogether.
    QPDF doc;
    doc.emptyPDF();
    QPDFObjectHandle page = doc.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>"));
    QPDFPageDocumentHelper(doc).addPage(QPDFPageObjectHelper(page), false);
    if (!xml.empty()) {
        QPDFEmbeddedFileDocumentHelper files(doc);
        files.replaceEmbeddedFile(name, QPDFFileSpecObjectHelper::createFileSpec(
                                            doc, name, QPDFEFStreamObjectHelper::createEFStream(doc, xml)));
    }
    // The memory output has to be chosen before write(), and the buffer can be fetched only
    // afterwards.
    QPDFWriter writer(doc);
    writer.setOutputMemory();
    // With object streams the catalog is no longer readable as plain text in the bytes, so the
    // attachment can't be found by a simple search for its keys there.
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.write();
    std::shared_ptr<Buffer> out(writer.getBufferSharedPointer());
    // The size is passed explicitly because a PDF may contain zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

// An attachment counts only if its XML is an invoice. A PDF without one, and text that merely
// mentions /EmbeddedFile without being a readable PDF, both give "none" rather than an exception.
TEST(InvoiceData, AttachedToPdf) {
    EXPECT_EQ(describe(invoiceDataAttachedToPdf(pdfWithAttachment("ticket.xml", kPlatformXml))),
              "31||24442000000012345678|2024-03-15|1886.79|");
    EXPECT_EQ(describe(invoiceDataAttachedToPdf(pdfWithAttachment("notes.xml", "<notes>hello</notes>"))), "none");
    EXPECT_EQ(describe(invoiceDataAttachedToPdf(pdfWithAttachment("", ""))), "none");
    EXPECT_EQ(describe(invoiceDataAttachedToPdf("%PDF-1.7 /EmbeddedFile but nothing else")), "none");
}

// Import gives the page each file's format and data; an XML that is no invoice's is not a row.
TEST(InvoiceData, ImportCarriesFormatAndData) {
    // The order of these objects matters: the configuration folder must be redirected before the
    // app starts, and since locals are destroyed in reverse, the app goes first while shell and
    // folders still exist.
    ScopedConfigHome home;
    TempDir dir;
    ScriptedShell shell;
    App app;
    app.startup(shell);
    writeFile(dir / "a.xml", kPlatformXml);
    // The element name only begins with InvoiceNumber, so this also checks that names are matched
    // whole.
    writeFile(dir / "notes.xml", "<config><InvoiceNumberFormat>x</InvoiceNumberFormat></config>");
    writeFile(dir / "b.pdf", pdfWithAttachment("b.xml", kPlatformXml));
    // Three bytes that are no real picture: the row is still expected, with its format taken as
    // image.
    writeFile(dir / "c.png", "png");
    // Four files go in and three rows are expected back, in the order given, with notes.xml left
    // out without failing the import.
    Result<std::vector<InvoiceFileData>> files = app.client().LoadInvoiceFiles({dir / "a.xml", dir / "notes.xml", dir / "b.pdf", dir / "c.png"});
    ASSERT_TRUE(files) << files.error().message();
    std::vector<std::string> got;
    for (const InvoiceFileData& f : *files) {
        // Converting to JSON checks the keys the page will read. "-" means there is no invoiceData
        // at all, as for the picture, while "?" would show data that lacks a number.
        nlohmann::json j = f;
        got.push_back(f.Name + " " + f.MimeType + " " + j.value("format", "") + " " +
                      (j.contains("invoiceData") ? j["invoiceData"].value("invoiceNumber", "?") : "-"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a.xml application/xml xml 24442000000012345678",
                                             "b.pdf application/pdf pdf 24442000000012345678", "c.png image/png image -"}));
}

}  // namespace
}  // namespace tq::test
