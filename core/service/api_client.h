#pragma once
// core/service: the service client and its calls. It includes only core/base; the other core folders
// extend the client or take files from it.
//
// The service client: configuration, the request layer to the remote service, and every host operation
// that goes with it (state files, invoice files, update registry). One instance lives for the process.
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service/auth_types.h"
#include "core/service/client_config.h"
#include "core/base/error.h"
#include "core/base/gray_image.h"
#include "core/base/work_pool.h"
#include "core/base/import_budget.h"

namespace tq {

struct WindowLayout {
    int64_t X = 0;
    int64_t Y = 0;
    int64_t Width = 0;
    int64_t Height = 0;
};

// A file handed to the page: its bytes are read by the page at app://local/invoice-files/<FileID>.
struct InvoiceFileData {
    std::string Name;
    std::string MimeType;
    uint64_t Size = 0;
    std::string FileID;  // names the file in later calls (the page never sends paths back)
    // What the file was: "pdf", "ofd" (held as the PDF it was converted to), "image" or "xml" (data
    // only, no pages).
    std::string Format;
    // The invoice's data as the file carries it beside any QR code (see core/invoices/invoice_data.h);
    // null when it carries none.
    nlohmann::json Data;
};
template <class Json>
void to_json(Json& j, const InvoiceFileData& f) {
    j = Json{{"name", f.Name}, {"mimeType", f.MimeType}, {"size", f.Size}, {"fileId", f.FileID}, {"format", f.Format}};
    if (!f.Data.is_null()) j["invoiceData"] = f.Data;
}

// The host's own copy of a file it handed to the page, read once at import: the page, printing and
// saving all read these bytes, whatever happens to the file on disk afterwards. A file that was not
// taken (too large, or past the total held) is remembered with its refusal instead, which is what
// the page gets when it asks for it.
struct InvoiceFileSource {
    std::string ID;
    std::string Name;  // as shown to the user
    uint64_t Size = 0;
    std::shared_ptr<const std::string> Bytes;  // null when refused
    std::string Refusal;
    // The host's reading of the file's pages and QR code, started at import on the reading pool
    // (core/invoices/qr_read.h): null when it found no invoice code. Not valid for a file not read.
    std::shared_future<nlohmann::json> Code;
    std::shared_ptr<std::atomic<bool>> Released;  // set when the row is gone: a reading not begun is skipped
};

// Largest file taken at import, and the most held at once over every listed file.
constexpr uint64_t kMaxInvoiceFileBytes = 100ull << 20;
constexpr uint64_t kMaxHeldInvoiceBytes = 2ull << 30;

// A recorded file read back for the page: its type as it was handed out, and its bytes.
struct InvoiceFileContent {
    std::string MimeType;
    std::shared_ptr<const std::string> Bytes;
};

class APIClient {
public:
    explicit APIClient(ClientConfig cfg);
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    const ClientConfig& config() const { return cfg; }

    // ---- request layer ----
    // `request` null: no body and no Content-Type. `reply` null: the reply body is not decoded.
    Error requestJSONWithContext(const std::string& method, const std::string& apiPath,
                                 const nlohmann::ordered_json* request, nlohmann::json* reply);

    // ---- configuration folder and window layout ----
    // The program's folder inside the user's configuration folder, created (0755) on every call.
    // A folder that cannot be created fails as "<createFailurePrefix>: <cause>".
    Result<std::string> configDirPath(std::string_view createFailurePrefix = "创建配置目录失败");
    Result<std::string> windowLayoutPath();
    Result<WindowLayout> LoadWindowLayout();
    Error SaveWindowLayout(const WindowLayout& layout);

    // ---- invoice files ----
    // Every file returned is read once and held under its FileID until released.
    Result<std::vector<InvoiceFileData>> LoadInvoiceFiles(const std::vector<std::string>& paths);
    std::optional<InvoiceFileSource> invoiceFileSource(const std::string& id);
    // The held bytes of the file recorded under `id`; an unknown, released or refused id is refused.
    Result<InvoiceFileContent> ReadInvoiceFile(const std::string& id);
    // Forgets the files (their rows are gone); unknown ids are ignored.
    void ReleaseInvoiceFiles(const std::vector<std::string>& ids);
    // What the host read of the file's pages and QR code ({pages: [{pageWidth, pageHeight}], text,
    // turns, pass}), waited for; null when it read no invoice code (the page reads the file then).
    Result<nlohmann::json> ReadInvoiceCode(const std::string& id);
    // How the reading draws a PDF's area where its QR code is not a picture (the shell's renderer);
    // set once at start-up, before any file is imported.
    void setPdfAreaRenderer(PdfAreaRenderer render) { pdfAreaRenderer = std::move(render); }
    uint64_t heldInvoiceBytes();
    // What reading one imported document may spend; past it its row says why and the rest is read.
    ImportBudget importBudget;

    // ---- sign-in state, sign-in, remote images, wishes, updates: declared below by their owners ----

    // ---- sign-in state (auth_state.json) ----
    Result<std::string> AuthStatePath();
    Result<AuthState> loadOrCreateAuthState();
    Error saveAuthState(const AuthState& state);
    static std::string randomDeviceID();
    // Copies a confirmed sign-in into `state` in memory; `onlineNowWhenMissing` makes the sign-in time the
    // last online time when the payload has none.
    static void applyAuthPayload(AuthState& state, const AuthPayload& payload, bool onlineNowWhenMissing);
    // Held across every load-change-save of the state (the store's own operations take it too), so that
    // no save drops a change another host method saved in between.
    std::recursive_mutex authStateMu;

    // ---- WeChat sign-in ----
    Result<WechatLoginSession> CreateWechatLoginSession(const std::string& deviceID);
    struct LoginPollOutcome {
        AuthStatus status;
        std::optional<AuthState> newState;  // only for a confirmed session
    };
    Result<LoginPollOutcome> PollWechatLoginSession(const std::string& deviceID, const std::string& sessionID);

    // ---- remote image ----
    Result<std::string> FetchRemoteImageDataURL(const std::string& url);

    // ---- feature wish ----
    Error SubmitWish(const std::string& deviceID, const std::string& feature, const std::string& phone);

    // ---- update check and the remembered package (under pendingUpdateMu) ----
    Result<UpdateCheckResult> CheckAppUpdate(const std::string& deviceID, const std::string& platform,
                                             const std::string& arch);
    void RememberPendingUpdate(const UpdateCheckResult& result);
    Result<updateInfo> GetPendingUpdateByURL(const std::string& downloadURL);

private:
    ClientConfig cfg;
    // Reads `path` and holds its bytes (an archive's invoices each on their own), or records why
    // it was not taken.
    Result<std::vector<InvoiceFileData>> takeInvoiceFiles(const std::string& path, const std::string& name);
    // Holds `bytes` under a new id as the file `name`, or its refusal when one is given; its code is
    // read from now on (`readCodeNow`) or when first asked for.
    Result<InvoiceFileData> holdInvoiceFile(const std::string& name, uint64_t size, std::string bytes, std::string refusal,
                                            bool readCodeNow = true);
    // What a read file becomes: an OFD converted, an XML read for its data, a PDF's attached data.
    Result<std::vector<InvoiceFileData>> takeReadFile(const std::string& name, std::string bytes);
    std::mutex invoiceFilesMu;
    std::map<std::string, InvoiceFileSource> invoiceFiles;  // by ID
    uint64_t invoiceFilesHeld = 0;                           // bytes over invoiceFiles
    PdfAreaRenderer pdfAreaRenderer;
    // Starts the host's reading of a held file's QR code on the reading pool (under invoiceFilesMu).
    void startCodeReading(InvoiceFileSource& source);

public:
    // The remembered update package and its lock.
    std::mutex pendingUpdateMu;
    std::shared_ptr<const updateInfo> pendingUpdate;  // null until a check offers a package

private:
    // The files' QR codes are read here, one thread a core, each with a stack reserve no file's
    // nesting exhausts (qpdf recurses); declared last, so that it ends (its
    // running readings finished, the rest dropped) before anything they use.
    WorkPool readingPool{0, 256u << 20};
};

}  // namespace tq
