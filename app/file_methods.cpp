// The page's access to files: the open dialog for invoices, reading dropped paths, and saving what the
// page generated (merged PDF, workbook) where the user chooses.
#include "app/app.h"
#include "clientlib/auth/base64.h"
#include "clientlib/auth/file_io.h"
#include "clientlib/auth/text_trim.h"

#include <cctype>
#include <optional>

namespace tq {

namespace {

FileFilter saveFilterFor(const std::string& kind) {
    const std::string k = toLowerASCII(trimSpace(kind));
    if (k == "pdf") return {"PDF 文件", "*.pdf"};
    if (k == "png") return {"PNG 图片", "*.png"};
    if (k == "xlsx") return {"Excel 文件", "*.xlsx"};
    return {"所有文件", "*.*"};
}

// Parts of generated files kept at once, and their size: a merged PDF of a few hundred sheets is a
// few hundred MB.
constexpr size_t kMaxPartedFiles = 4;
constexpr size_t kMaxPartedFileBytes = size_t{1} << 30;

bool validPartedFileID(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return true;
}

std::optional<size_t> partIndex(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value;
}

}  // namespace

Result<std::vector<InvoiceFileData>> App::OpenInvoiceFiles() {
    APIClient& c = client();
    Result<std::vector<std::string>> chosen =
        shell().openFilesDialog("选择发票文件", {{"发票文件", "*.pdf;*.png;*.jpg;*.jpeg"}});
    if (!chosen) return wrap("打开文件对话框失败", chosen.error());
    return c.LoadInvoiceFiles(*chosen);
}

Result<std::vector<InvoiceFileData>> App::LoadInvoiceFiles(const std::vector<std::string>& paths) {
    return client().LoadInvoiceFiles(paths);
}

Error App::SaveGeneratedFile(const std::string& content, const std::string& suggestedName, const std::string& kind) {
    const std::string trimmed = trimSpace(content);
    if (trimmed.empty()) return Error("缺少待保存的文件内容");
    Result<std::string> bytes = base64Decode(trimmed);
    if (!bytes) return bytes.error();
    return saveGeneratedBytes(*bytes, suggestedName, kind);
}

Error App::saveGeneratedBytes(const std::string& bytes, const std::string& suggestedName, const std::string& kind) {
    Result<std::string> chosen = shell().saveFileDialog("保存文件", suggestedName, {saveFilterFor(kind)});
    if (!chosen) return wrap("打开保存对话框失败", chosen.error());
    const std::string path = trimSpace(*chosen);
    if (path.empty()) return {};  // cancelled
    if (Error e = writeWholeFile(path, bytes, 0644)) return wrap("写入文件失败", e);
    return {};
}

Error App::AppendGeneratedFilePart(const std::string& fileID, const std::string& index, const std::string& part) {
    if (!validPartedFileID(fileID)) return Error("待保存文件的标识无效");
    const std::optional<size_t> at = partIndex(index);
    if (!at) return Error("待保存文件的分段序号无效");
    // Decoded outside the lock: parts of one file are decoded side by side.
    Result<std::string> bytes = base64Decode(trimSpace(part));
    if (!bytes) return bytes.error();

    std::lock_guard<std::mutex> lock(partedMu);
    auto file = partedFiles.find(fileID);
    if (file == partedFiles.end()) {
        if (partedFiles.size() >= kMaxPartedFiles) return Error("待保存的文件过多，请稍后再试");
        file = partedFiles.emplace(fileID, PartedFile{}).first;
    }
    PartedFile& parted = file->second;
    if (parted.parts.count(*at)) return Error("待保存文件的分段重复");
    if (bytes->size() > kMaxPartedFileBytes - parted.bytes) {
        partedFiles.erase(file);
        return Error("待保存的文件过大");
    }
    parted.bytes += bytes->size();
    parted.parts.emplace(*at, std::move(*bytes));
    return {};
}

Error App::SaveGeneratedFileParts(const std::string& fileID, const std::string& suggestedName, const std::string& kind) {
    PartedFile parted;
    {
        std::lock_guard<std::mutex> lock(partedMu);
        auto file = partedFiles.find(fileID);
        if (file != partedFiles.end()) {
            parted = std::move(file->second);
            partedFiles.erase(file);
        }
    }
    if (parted.bytes == 0) return Error("缺少待保存的文件内容");
    std::string bytes;
    bytes.reserve(parted.bytes);
    size_t expected = 0;
    for (auto& [index, part] : parted.parts) {
        if (index != expected++) return Error("待保存的文件内容不完整");
        bytes += part;
        std::string().swap(part);
    }
    return saveGeneratedBytes(bytes, suggestedName, kind);
}

Error App::DiscardGeneratedFileParts(const std::string& fileID) {
    std::lock_guard<std::mutex> lock(partedMu);
    partedFiles.erase(fileID);
    return {};
}

}  // namespace tq
