// The merged PDF's two ways out for the page: saved where the user chooses, replacing the target
// whole, or handed to the shell to print. The document itself is built in core/output. The plan's
// "history" list names the invoices on its sheets: they are recorded once the document was saved
// or went to the printer, never on a cancel.
#include "app/app.h"
#include "core/base/file_io.h"
#include "core/base/text_trim.h"
#include "core/output/merged_pdf.h"

namespace tq {

namespace {

Result<MergedPdf> mergedFromPlan(APIClient& c, const std::string& planJson) {
    Result<MergedPlan> plan = readMergedPlan(planJson);
    if (!plan) return plan.error();
    return buildMergedPdf(*plan, [&c](const std::string& id) { return c.invoiceFileSource(id); });
}

// The plan's "history" list (see App::recordHistory); none in a plan that does not parse.
nlohmann::json historyOfPlan(const std::string& planJson) {
    nlohmann::json plan = nlohmann::json::parse(planJson, nullptr, false);
    if (!plan.is_object()) return nlohmann::json::array();
    auto it = plan.find("history");
    return it == plan.end() ? nlohmann::json::array() : std::move(*it);
}

}  // namespace

Result<MergedPdfReply> App::SaveMergedPdf(const std::string& planJson, const std::string& suggestedName) {
    Result<MergedPdf> pdf = mergedFromPlan(client(), planJson);
    if (!pdf) return pdf.error();
    if (!pdf->needImages.empty()) return MergedPdfReply{std::move(pdf->needImages), {}};

    Result<std::string> chosen = shell().saveFileDialog("保存文件", suggestedName, {{"PDF 文件", "*.pdf"}});
    if (!chosen) return wrap("打开保存对话框失败", chosen.error());
    const std::string path = trimSpace(*chosen);
    if (path.empty()) return MergedPdfReply{};  // cancelled
    if (Error e = replaceWholeFile(path, pdf->bytes)) return wrap("写入文件失败", e);
    return MergedPdfReply{{}, recordHistory(kActionSavePdf, historyOfPlan(planJson))};
}

Result<MergedPdfReply> App::PrintMergedPdf(const std::string& planJson) {
    Result<MergedPdf> pdf = mergedFromPlan(client(), planJson);
    if (!pdf) return pdf.error();
    if (!pdf->needImages.empty()) return MergedPdfReply{std::move(pdf->needImages), {}};
    Result<bool> printed = shell().printPdf(pdf->bytes);
    if (!printed) return printed.error();
    if (!*printed) return MergedPdfReply{};
    return MergedPdfReply{{}, recordHistory(kActionPrint, historyOfPlan(planJson))};
}

Error App::CancelPrint() {
    shell().stopPrint();
    return Error();
}

}  // namespace tq
