#pragma once
// An invoice's own data as its files carry it beside the QR code: the platform's XML (root EInvoice),
// an OFD document's CustomData, a PDF's attached XML (railway and air tickets carry one). It fills a
// row whose code cannot be read, and an XML alone is a row of data without pages.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq {

struct InvoiceData {
    std::string type;    // as a QR code names it: 31 数电专票, 32 数电普票, 51 铁路, 61 航空, …
    std::string code;    // 发票代码, empty for 数电
    std::string number;  // never empty
    std::string date;    // YYYY-MM-DD, or as written when it is not a date
    std::optional<double> amount;  // before tax, as the QR code gives it
    std::string checkCode;

    // What the invoice prints beside its code, as its data names it; empty (none) where it does not.
    std::string category;  // 发票, 火车票, 机票, 通行费
    std::string title;     // the kind's printed name: 增值税专用发票, 电子发票（铁路电子客票）, …
    std::string sellerName, sellerTaxId, buyerName, buyerTaxId;
    std::optional<double> amountBeforeTax, taxAmount, totalWithTax;
    std::string itemName;  // the first item's
    std::string issuer;    // 开票人
    std::string traveller;
};

// The page's form: { invoiceType, invoiceCode, invoiceNumber, invoiceDate, invoiceAmount, invoiceCheckCode,
// category, invoiceTitle, sellerName, sellerTaxId, buyerName, buyerTaxId, amountBeforeTax, taxAmount,
// totalWithTax, itemName, issuer, traveller }.
nlohmann::json invoiceDataJson(const InvoiceData& data);

// The data of an invoice XML (the platform's EInvoice, or a ticket's XML); none when it names no
// invoice number or is not XML at all.
std::optional<InvoiceData> invoiceDataFromXml(std::string_view xml);
// The data an OFD invoice writes into its CustomData (发票号码, 开票日期, 合计金额, …).
std::optional<InvoiceData> invoiceDataFromCustomData(const std::vector<std::pair<std::string, std::string>>& fields);
// The data of the invoice XML a PDF carries as an attachment; none without one.
std::optional<InvoiceData> invoiceDataAttachedToPdf(std::string_view pdf);

}  // namespace tq
