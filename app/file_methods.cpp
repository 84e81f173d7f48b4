// The page's access to files: the open dialog for invoices, reading dropped paths, and saving what the
// page generated (the workbook) where the user chooses, recording the invoices it holds.
#include "app/app.h"
#include "core/base/base64.h"
#include "core/base/file_io.h"
#include "core/base/text_trim.h"

namespace tq {

namespace {

// Trims and lower-cases the kind first, so " PDF " still gets the PDF filter; an unknown kind
// falls back to all files instead of failing. The filter shapes only the dialog and does not check
// the bytes.
FileFilter saveFilterFor(const std::string& kind) {
    const std::string k = toLowerASCII(trimSpace(kind));
    if (k == "pdf") return {"PDF 文件", "*.pdf"};
    if (k == "png") return {"PNG 图片", "*.png"};
    if (k == "xlsx") return {"Excel 文件", "*.xlsx"};
    return {"所有文件", "*.*"};
}

}  // namespace

Result<std::vector<InvoiceFileData>> App::OpenInvoiceFiles() {
    APIClient& c = client();
    Result<std::vector<std::string>> chosen =
        shell().openFilesDialog("选择发票文件", {{"发票文件", "*.pdf;*.ofd;*.png;*.jpg;*.jpeg;*.zip;*.xml"}});
    if (!chosen) return wrap("打开文件对话框失败", chosen.error());
    return c.LoadInvoiceFiles(*chosen);
}

Result<std::vector<InvoiceFileData>> App::LoadInvoiceFiles(const std::vector<std::string>& paths) {
    return client().LoadInvoiceFiles(paths);
}

Error App::ReleaseInvoiceFiles(const std::vector<std::string>& ids) {
    client().ReleaseInvoiceFiles(ids);
    return {};
}

Result<nlohmann::json> App::ReadInvoiceCode(const std::string& id) { return client().ReadInvoiceCode(id); }

Result<std::string> App::SaveGeneratedFile(const std::string& content, const std::string& suggestedName,
                                           const std::string& kind, const std::string& history) {
    // The content arrives as base64 text; one made only of blanks counts as missing.
    const std::string trimmed = trimSpace(content);
    if (trimmed.empty()) return Error("缺少待保存的文件内容");
    Result<std::string> bytes = base64Decode(trimmed);
    if (!bytes) return bytes.error();
    nlohmann::json invoices = nlohmann::json::array();
    if (!trimSpace(history).empty()) {
        // Parsing without exceptions yields a discarded value for bad text, which is not an array
        // either, so one test catches both bad syntax and a wrong shape. This runs before the
        // dialog, so a malformed request writes no file.
        invoices = nlohmann::json::parse(history, nullptr, false);
        if (!invoices.is_array()) return Error("历史记录请求格式错误");
    }
    Result<bool> saved = saveGeneratedBytes(*bytes, suggestedName, kind);
    if (!saved) return saved.error();
    // A cancelled dialog is a success with an empty notice, and nothing is recorded.
    if (!*saved) return std::string();
    // The file is already written here, so trouble with the history comes back as notice text, not
    // as an error.
    return recordHistory(kActionExport, invoices);
}

Result<bool> App::saveGeneratedBytes(const std::string& bytes, const std::string& suggestedName, const std::string& kind) {
    Result<std::string> chosen = shell().saveFileDialog("保存文件", suggestedName, {saveFilterFor(kind)});
    if (!chosen) return wrap("打开保存对话框失败", chosen.error());
    const std::string path = trimSpace(*chosen);
    if (path.empty()) return false;  // cancelled
    // A failed write returns an error, which keeps the caller from recording an export.
    if (Error e = replaceWholeFile(path, bytes, 0644)) return wrap("写入文件失败", e);
    return true;
}

}  // namespace tq
