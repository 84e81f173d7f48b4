// core/invoices: files named by the user, read once and held for the page, printing and saving. It
// includes core/base and core/service only.
//
// Reading invoice files named by path (dropped or picked): files, and the invoice files directly
// inside folders, each read once and held under an id by which the page, printing and saving use it
// until its row is removed. Only regular files are read (links to them followed): a
// FIFO, socket or device named like an invoice is skipped inside a folder and refused when named
// directly, and never opened in a way that could wait.
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "core/service/api_client.h"
#include "core/base/digest.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"
#include "core/base/text_trim.h"
#include "core/base/text_util.h"
#include "core/invoices/archives.h"
#include "core/invoices/invoice_data.h"
#include "core/invoices/ofd.h"
#include "core/invoices/pdf_text.h"
#include "core/invoices/qr_read.h"

namespace tq {

namespace {

// The part of the name from the last "." on, lower-cased; empty without a dot.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : toLowerASCII(name.substr(dot));
}

// What becomes a row: invoices as PDF, OFD or pictures, and the platform's invoice data as XML.
bool isInvoiceExtension(const std::string& ext) {
    return ext == ".pdf" || ext == ".ofd" || ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".xml";
}

// What is read from a folder or named directly: invoices, and archives of them.
bool isImportExtension(const std::string& ext) { return isInvoiceExtension(ext) || ext == ".zip"; }

// The type of what is held: an OFD is held as the PDF it was converted to.
std::string mimeTypeFor(const std::string& ext) {
    if (ext == ".pdf" || ext == ".ofd") return "application/pdf";
    if (ext == ".xml") return "application/xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "application/octet-stream";
}

std::string formatFor(const std::string& ext) {
    if (ext == ".pdf" || ext == ".ofd" || ext == ".xml") return ext.substr(1);
    return "image";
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

Result<InvoiceFileData> APIClient::holdInvoiceFile(const std::string& name, uint64_t size, std::string bytes,
                                                  std::string refusal, bool readCodeNow) {
    Result<std::string> id = randomHex(16);
    if (!id) return id.error();
    InvoiceFileSource source{*id, name, size, nullptr, std::move(refusal), {}, nullptr};
    if (source.Refusal.empty()) source.Bytes = std::make_shared<const std::string>(std::move(bytes));
    {
        std::lock_guard<std::mutex> lock(invoiceFilesMu);
        if (source.Bytes && invoiceFilesHeld + source.Size > kMaxHeldInvoiceBytes) {
            source.Bytes.reset();
            source.Refusal = "已导入的文件合计超过 " + textutil::byteSizeText(kMaxHeldInvoiceBytes) + "，请先移除部分发票：" + name;
        }
        if (source.Bytes) invoiceFilesHeld += source.Size;
        if (source.Bytes && readCodeNow) startCodeReading(source);
        invoiceFiles.emplace(*id, source);
    }
    const std::string ext = extensionOf(name);
    return InvoiceFileData{name, mimeTypeFor(ext), source.Size, *id, formatFor(ext), nullptr};
}

// Under invoiceFilesMu.
void APIClient::startCodeReading(InvoiceFileSource& source) {
    const std::string ext = extensionOf(source.Name);
    QrFileKind kind;
    if (ext == ".pdf" || ext == ".ofd") kind = QrFileKind::Pdf;
    else if (ext == ".jpg" || ext == ".jpeg") kind = QrFileKind::Jpeg;
    else if (ext == ".png") kind = QrFileKind::Png;
    else return;
    source.Released = std::make_shared<std::atomic<bool>>(false);
    source.Code = readingPool.submit([bytes = source.Bytes, released = source.Released, kind, render = pdfAreaRenderer] {
        nlohmann::json code;
        if (released->load()) return code;
        QrReading read = readInvoiceQr(*bytes, kind, render);
        if (read.text.empty() || read.pages.empty()) return code;
        nlohmann::json pages = nlohmann::json::array();
        for (const PageSize& page : read.pages) pages.push_back({{"pageWidth", page.width}, {"pageHeight", page.height}});
        code = {{"pages", std::move(pages)}, {"text", read.text}, {"turns", read.turns}, {"pass", read.pass}};
        // The first page's text for its printed fields: the page reads them from these without a
        // PDF renderer; without them (a font not read here) it reads the text itself.
        if (kind == QrFileKind::Pdf && !released->load()) {
            if (std::optional<std::vector<TextItem>> items = readFirstPageText(*bytes)) {
                const auto rounded = [](double v) { return std::round(v * 100) / 100; };
                nlohmann::json list = nlohmann::json::array();
                for (const TextItem& item : *items)
                    list.push_back({item.text, rounded(item.x), rounded(item.y), rounded(item.width), rounded(item.size)});
                code["textItems"] = std::move(list);
            }
        }
        return code;
    });
}

Result<nlohmann::json> APIClient::ReadInvoiceCode(const std::string& id) {
    std::shared_future<nlohmann::json> code;
    {
        std::lock_guard<std::mutex> lock(invoiceFilesMu);
        auto it = invoiceFiles.find(id);
        if (it == invoiceFiles.end()) return Error("文件未导入或已失效");
        if (!it->second.Code.valid() && it->second.Bytes) startCodeReading(it->second);
        code = it->second.Code;
    }
    if (!code.valid()) return nlohmann::json();
    try {
        return code.get();
    } catch (const std::exception&) {
        return nlohmann::json();  // the reading was dropped (the program is ending)
    }
}

Result<std::vector<InvoiceFileData>> APIClient::takeReadFile(const std::string& name, std::string bytes) {
    std::vector<InvoiceFileData> taken;
    const std::string ext = extensionOf(name);
    const uint64_t size = bytes.size();
    std::optional<InvoiceData> data;
    std::string refusal;
    if (ext == ".ofd") {
        Result<OfdConversion> converted = convertOfdToPdf(bytes, importBudget);
        if (converted) {
            data = invoiceDataFromCustomData(converted->customData);
            // The attached XML is the platform's own record; the document's fields come second.
            if (!converted->invoiceXml.empty()) {
                if (std::optional<InvoiceData> attached = invoiceDataFromXml(converted->invoiceXml)) data = attached;
            }
            bytes = std::move(converted->pdf);
        } else {
            refusal = converted.error().message() + "：" + name;
            bytes.clear();
        }
    } else if (ext == ".xml") {
        data = invoiceDataFromXml(bytes);
        // Any other XML beside the invoices (a folder's or an archive's) is not the user's concern.
        if (!data) return taken;
    } else if (ext == ".pdf") {
        data = invoiceDataAttachedToPdf(bytes);
    }
    const uint64_t held = refusal.empty() ? bytes.size() : size;
    // A file that names its invoice itself may join a row already listed and never be read: its
    // code is read only when the page asks.
    Result<InvoiceFileData> file = holdInvoiceFile(name, held, std::move(bytes), std::move(refusal), !data);
    if (!file) return file.error();
    if (data) file->Data = invoiceDataJson(*data);
    taken.push_back(std::move(*file));
    return taken;
}

Result<std::vector<InvoiceFileData>> APIClient::takeInvoiceFiles(const std::string& path, const std::string& name) {
    bool tooLarge = false;
    Result<std::string> bytes = readRegularFile(path, kMaxInvoiceFileBytes, &tooLarge);
    if (!bytes && !tooLarge) return bytes.error();
    std::vector<InvoiceFileData> taken;
    const auto hold = [&](const std::string& held, uint64_t size, std::string data, std::string refusal) -> Error {
        Result<InvoiceFileData> file = holdInvoiceFile(held, size, std::move(data), std::move(refusal));
        if (!file) return file.error();
        taken.push_back(std::move(*file));
        return {};
    };
    if (tooLarge) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(fsPath(path), ec);
        if (Error e = hold(name, ec ? kMaxInvoiceFileBytes + 1 : size, {}, tooLargeRefusal(name, kMaxInvoiceFileBytes)))
            return e;
        return taken;
    }
    if (extensionOf(name) != ".zip") return takeReadFile(name, std::move(*bytes));
    // An archive: each invoice in it a file of its own; the archive itself gets a row only to say
    // why nothing came of it.
    ArchiveContents archive = expandArchive(*bytes, name, kMaxInvoiceFileBytes, [](const std::string& inner) {
        return isInvoiceExtension(extensionOf(inner));
    });
    if (!archive.refusal.empty()) {
        if (Error e = hold(name, bytes->size(), {}, archive.refusal)) return e;
        return taken;
    }
    for (ArchiveEntry& entry : archive.entries) {
        if (!entry.refusal.empty()) {
            if (Error e = hold(entry.name, entry.size, {}, std::move(entry.refusal))) return e;
            continue;
        }
        Result<std::vector<InvoiceFileData>> files = takeReadFile(entry.name, std::move(entry.bytes));
        if (!files) return files.error();
        taken.insert(taken.end(), files->begin(), files->end());
    }
    return taken;
}

Result<InvoiceFileContent> APIClient::ReadInvoiceFile(const std::string& id) {
    std::optional<InvoiceFileSource> source = invoiceFileSource(id);
    if (!source) return Error("文件未导入或已失效");
    if (!source->Bytes) return Error(source->Refusal);
    return InvoiceFileContent{mimeTypeFor(extensionOf(source->Name)), std::move(source->Bytes)};
}

std::optional<InvoiceFileSource> APIClient::invoiceFileSource(const std::string& id) {
    std::lock_guard<std::mutex> lock(invoiceFilesMu);
    auto it = invoiceFiles.find(id);
    if (it == invoiceFiles.end()) return std::nullopt;
    return it->second;
}

void APIClient::ReleaseInvoiceFiles(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(invoiceFilesMu);
    for (const std::string& id : ids) {
        auto it = invoiceFiles.find(id);
        if (it == invoiceFiles.end()) continue;
        if (it->second.Bytes) invoiceFilesHeld -= it->second.Size;
        if (it->second.Released) it->second.Released->store(true);
        invoiceFiles.erase(it);
    }
}

uint64_t APIClient::heldInvoiceBytes() {
    std::lock_guard<std::mutex> lock(invoiceFilesMu);
    return invoiceFilesHeld;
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
                if (entry.isFolder || !isImportExtension(extensionOf(entry.name))) continue;
                // One unreadable file, or one that is not a regular file, does not spoil the folder.
                Result<std::vector<InvoiceFileData>> taken = takeInvoiceFiles(joinPath(path, entry.name), entry.name);
                if (taken) files.insert(files.end(), taken->begin(), taken->end());
            }
            continue;
        }

        const std::string name = baseName(path);
        if (!isImportExtension(extensionOf(name))) continue;
        // "<path>: 不是普通文件" for a FIFO, socket or device
        Result<std::vector<InvoiceFileData>> taken = takeInvoiceFiles(path, name);
        if (!taken) return wrap("读取文件失败", taken.error());
        files.insert(files.end(), taken->begin(), taken->end());
    }
    return files;
}

}  // namespace tq
