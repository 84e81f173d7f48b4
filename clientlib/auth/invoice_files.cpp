// Reading invoice files named by path (dropped or picked): files, and the invoice files directly
// inside folders, each recorded by an id under which the page reads it later (its bytes are checked
// against what was read here). Only regular files are read (links to them followed): a
// FIFO, socket or device named like an invoice is skipped inside a folder and refused when named
// directly, and never opened in a way that could wait.
#include <cerrno>

#include "clientlib/auth/api_client.h"
#include "clientlib/auth/digest.h"
#include "clientlib/auth/file_io.h"
#include "clientlib/auth/platform.h"
#include "clientlib/auth/text_trim.h"

namespace tq {

namespace {

// The part of the name from the last "." on, lower-cased; empty without a dot.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : toLowerASCII(name.substr(dot));
}

bool isInvoiceExtension(const std::string& ext) {
    return ext == ".pdf" || ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

std::string mimeTypeFor(const std::string& ext) {
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "application/octet-stream";
}

// The last element of a path, as the user would name the file.
std::string baseName(std::string path) {
    while (path.size() > 1 && kPathSeparators.find(path.back()) != std::string_view::npos) path.pop_back();
    const size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && kPathSeparators.find(dir.back()) != std::string_view::npos) return dir + name;
    return dir + kPathSeparators.back() + name;
}

}  // namespace

Result<InvoiceFileData> APIClient::recordInvoiceFile(const std::string& path, const std::string& name,
                                                     const std::string& bytes) {
    Result<std::string> id = randomHex(16);
    if (!id) return id.error();
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(fsPath(path), ec);
    InvoiceFileSource source{*id, ec ? path : utf8Path(absolute.lexically_normal()), name, bytes.size(),
                             sha256Hex(bytes)};
    {
        std::lock_guard<std::mutex> lock(invoiceFilesMu);
        invoiceFiles.emplace(*id, std::move(source));
    }
    return InvoiceFileData{name, mimeTypeFor(extensionOf(name)), bytes.size(), *id};
}

Result<std::string> readRecordedFile(const InvoiceFileSource& source) {
    const std::string name = source.Name.empty() ? source.ID : source.Name;
    Result<std::string> bytes = readRegularFile(source.Path);  // never waits on a FIFO put in its place
    if (!bytes) return Error("源文件不存在或无法读取：" + name);
    if (bytes->size() != source.Size || sha256Hex(*bytes) != source.SHA256)
        return Error("源文件已更改，请重新导入：" + name);
    return bytes;
}

Result<InvoiceFileContent> APIClient::ReadInvoiceFile(const std::string& id) {
    std::optional<InvoiceFileSource> source = invoiceFileSource(id);
    if (!source) return Error("文件未导入或已失效");
    Result<std::string> bytes = readRecordedFile(*source);
    if (!bytes) return bytes.error();
    return InvoiceFileContent{mimeTypeFor(extensionOf(source->Name)), std::move(*bytes)};
}

std::optional<InvoiceFileSource> APIClient::invoiceFileSource(const std::string& id) {
    std::lock_guard<std::mutex> lock(invoiceFilesMu);
    auto it = invoiceFiles.find(id);
    if (it == invoiceFiles.end()) return std::nullopt;
    return it->second;
}

Result<std::vector<InvoiceFileData>> APIClient::LoadInvoiceFiles(const std::vector<std::string>& paths) {
    std::vector<InvoiceFileData> files;
    for (const std::string& raw : paths) {
        const std::string path = trimSpace(raw);
        if (path.empty()) continue;

        Result<PathKind> kind = pathKind(path);
        if (!kind) return wrap("读取文件信息失败", kind.error());
        if (*kind == PathKind::Missing) return wrap("读取文件信息失败", pathError(path, ENOENT));

        if (*kind == PathKind::Folder) {
            Result<std::vector<FolderEntry>> entries = listFolder(path);
            if (!entries) return wrap("读取文件夹内容失败", entries.error());
            for (const FolderEntry& entry : *entries) {
                if (entry.isFolder || !isInvoiceExtension(extensionOf(entry.name))) continue;
                // One unreadable file, or one that is not a regular file, does not spoil the folder.
                Result<std::string> bytes = readRegularFile(joinPath(path, entry.name));
                if (!bytes) continue;
                Result<InvoiceFileData> file = recordInvoiceFile(joinPath(path, entry.name), entry.name, *bytes);
                if (!file) return file.error();
                files.push_back(std::move(*file));
            }
            continue;
        }

        const std::string name = baseName(path);
        if (!isInvoiceExtension(extensionOf(name))) continue;
        Result<std::string> bytes = readRegularFile(path);  // "<path>: 不是普通文件" for a FIFO, socket or device
        if (!bytes) return wrap("读取文件失败", bytes.error());
        Result<InvoiceFileData> file = recordInvoiceFile(path, name, *bytes);
        if (!file) return file.error();
        files.push_back(std::move(*file));
    }
    return files;
}

}  // namespace tq
