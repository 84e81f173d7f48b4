// Reading an invoice's data from the XML and document fields its files carry. Element names are
// matched without their namespace prefix, anywhere in the document, first in document order: the
// platform's schema has changed its wrapping elements over the years, not these names.
#include "core/invoices/invoice_data.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include <stdexcept>

#include <pugixml.hpp>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>

#include "core/base/text_trim.h"

namespace tq {

namespace {

// An attached XML larger than this is not an invoice's data.
constexpr size_t kMaxAttachedXmlBytes = 16u << 20;

// Takes a stream's decoded bytes up to a cap and stops the decoder there: an attachment that
// unpacks to gigabytes (filters stacked on filters) is never unpacked whole.
class CappedSink : public Pipeline {
public:
    CappedSink(std::string& out, size_t cap) : Pipeline("capped attachment", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > cap_ - out_.size()) throw std::length_error("attachment over its size cap");
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    std::string& out_;
    size_t cap_;
};

std::string_view localName(const char* name) {
    std::string_view n(name);
    const size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first element under `scope` named `want`, whatever its prefix.
pugi::xml_node findElement(const pugi::xml_node& scope, std::string_view want) {
    return scope.find_node([&](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && localName(node.name()) == want;
    });
}

// The trimmed text of the first element named one of `names`, under `scope`.
std::string firstText(const pugi::xml_node& scope, std::initializer_list<std::string_view> names) {
    for (std::string_view want : names) {
        pugi::xml_node found = findElement(scope, want);
        if (!found) continue;
        std::string value = trimSpace(found.child_value());
        if (value.empty()) value = trimSpace(found.text().get());
        if (!value.empty()) return value;
    }
    return {};
}

// "2024-01-05 10:00:00", "2024-01-05", "20240105", "2024年01月05日" → "2024-01-05"; anything else
// as written.
std::string dateOf(const std::string& raw) {
    std::string digits;
    for (char c : raw) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        else if (digits.size() >= 8) break;
        else if (c == ' ' || c == 'T') break;
    }
    if (digits.size() == 8) return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
    // 2024-1-5 and 2024年1月5日: the three numbers between the separators.
    std::vector<std::string> parts;
    std::string current;
    for (char c : raw) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            current += c;
        } else if (!current.empty()) {
            parts.push_back(current);
            current.clear();
            if (parts.size() == 3) break;
        }
    }
    if (!current.empty() && parts.size() < 3) parts.push_back(current);
    if (parts.size() == 3 && parts[0].size() == 4 && parts[1].size() <= 2 && parts[2].size() <= 2) {
        const auto two = [](const std::string& p) { return p.size() == 1 ? "0" + p : p; };
        return parts[0] + "-" + two(parts[1]) + "-" + two(parts[2]);
    }
    return raw;
}

// "1,234.50", "¥1234.5" → 1234.5; none for anything that is not a number.
std::optional<double> amountOf(const std::string& raw) {
    std::string cleaned;
    for (char c : raw) {
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-') cleaned += c;
        else if (c == ',' || c == ' ') continue;
        else if (static_cast<unsigned char>(c) >= 0x80) continue;  // ¥ and other signs
        else return std::nullopt;
    }
    if (cleaned.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(cleaned.c_str(), &end);
    if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
    return value;
}

// The platform's XML names the kind of invoice by its label ("增值税专用发票", "普通发票", …) and a
// code of its own; the list counts them by the codes a QR code uses.
std::string typeOf(const std::string& labelName, const std::string& labelCode) {
    if (labelName.find("铁路") != std::string::npos) return "51";
    if (labelName.find("航空") != std::string::npos) return "61";
    if (labelName.find("专用") != std::string::npos) return "31";
    if (labelName.find("普通") != std::string::npos) return "32";
    if (labelCode == "01") return "31";
    if (labelCode == "02") return "32";
    return labelCode;
}

}  // namespace

nlohmann::json invoiceDataJson(const InvoiceData& data) {
    return {{"invoiceType", data.type},
            {"invoiceCode", data.code},
            {"invoiceNumber", data.number},
            {"invoiceDate", data.date},
            {"invoiceAmount", data.amount ? nlohmann::json(*data.amount) : nlohmann::json(nullptr)},
            {"invoiceCheckCode", data.checkCode}};
}

std::optional<InvoiceData> invoiceDataFromXml(std::string_view xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (!root) return std::nullopt;

    InvoiceData data;
    // The number the tax authority gave is under TaxSupervisionInfo; the ticket XMLs name it alone.
    const pugi::xml_node supervision = findElement(root, "TaxSupervisionInfo");
    if (supervision) data.number = firstText(supervision, {"InvoiceNumber"});
    if (data.number.empty()) data.number = firstText(root, {"InvoiceNumber", "EInvoiceNumber", "InvoiceNo", "发票号码"});
    if (data.number.empty()) return std::nullopt;

    std::string issued = supervision ? firstText(supervision, {"IssueTime"}) : std::string();
    if (issued.empty()) issued = firstText(root, {"IssueTime", "IssueDate", "InvoiceDate", "开票日期"});
    data.date = issued.empty() ? std::string() : dateOf(issued);

    const pugi::xml_node basic = findElement(root, "BasicInformation");
    const pugi::xml_node amounts = basic ? basic : root;
    std::string amount = firstText(amounts, {"TotalAmWithoutTax", "TotalAmountWithoutTax", "合计金额"});
    if (amount.empty()) amount = firstText(amounts, {"TotalTax-includedAmount", "TotalAmountWithTax", "TicketPrice", "Fare", "价税合计"});
    data.amount = amountOf(amount);

    const pugi::xml_node invoiceType = findElement(root, "EInvoiceType");
    if (invoiceType) data.type = typeOf(firstText(invoiceType, {"LabelName"}), firstText(invoiceType, {"LabelCode"}));
    if (data.type.empty()) data.type = typeOf(firstText(root, {"InvoiceTypeName"}), firstText(root, {"InvoiceType", "InvoiceTypeCode"}));
    data.code = firstText(root, {"InvoiceCode", "发票代码"});
    data.checkCode = firstText(root, {"CheckCode", "校验码"});
    return data;
}

std::optional<InvoiceData> invoiceDataFromCustomData(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto field = [&](std::initializer_list<std::string_view> names) -> std::string {
        for (std::string_view want : names) {
            for (const auto& [name, value] : fields) {
                if (trimSpace(name) == want && !trimSpace(value).empty()) return trimSpace(value);
            }
        }
        return {};
    };
    InvoiceData data;
    data.number = field({"发票号码", "InvoiceNo", "InvoiceNumber"});
    if (data.number.empty()) return std::nullopt;
    data.code = field({"发票代码", "InvoiceCode"});
    const std::string issued = field({"开票日期", "IssueDate", "InvoiceDate"});
    data.date = issued.empty() ? std::string() : dateOf(issued);
    data.amount = amountOf(field({"合计金额", "TotalAmount", "不含税金额"}));
    if (!data.amount) data.amount = amountOf(field({"价税合计", "TotalAmountWithTax"}));
    data.checkCode = field({"校验码", "CheckCode"});
    data.type = typeOf(field({"发票类型", "发票种类"}), field({"InvoiceType"}));
    return data;
}

std::optional<InvoiceData> invoiceDataAttachedToPdf(std::string_view pdf) {
    // The attachment's stream is marked /EmbeddedFile, and a stream is never packed into an object
    // stream: a PDF without the word has nothing attached, and is not parsed here at all.
    static constexpr std::string_view kMark = "/EmbeddedFile";
    if (std::string_view(pdf).find(kMark) == std::string_view::npos) return std::nullopt;
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);
        doc.processMemoryFile("attached", pdf.data(), pdf.size());
        QPDFEmbeddedFileDocumentHelper files(doc);
        for (const auto& [name, spec] : files.getEmbeddedFiles()) {
            QPDFObjectHandle stream = spec->getEmbeddedFileStream();
            if (!stream.isStream()) continue;
            QPDFObjectHandle length = stream.getDict().getKey("/Length");
            if (length.isInteger() && length.getIntValue() > static_cast<long long>(kMaxAttachedXmlBytes)) continue;
            std::string bytes;
            CappedSink sink(bytes, kMaxAttachedXmlBytes);
            if (!stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false)) continue;
            if (std::optional<InvoiceData> data = invoiceDataFromXml(bytes)) return data;
        }
    } catch (const std::exception&) {
        // A PDF qpdf cannot read has no data to give; its pages are read by the page as always.
    }
    return std::nullopt;
}

}  // namespace tq
