#pragma once
// The service client: configuration, the request layer to the remote service, and every host operation
// that goes with it (state files, invoice files, update registry). One instance lives for the process.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clientlib/auth/auth_types.h"
#include "clientlib/auth/client_config.h"
#include "clientlib/auth/error.h"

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
};
template <class Json>
void to_json(Json& j, const InvoiceFileData& f) {
    j = Json{{"name", f.Name}, {"mimeType", f.MimeType}, {"size", f.Size}, {"fileId", f.FileID}};
}

// What the host remembers of a file it handed to the page: where it is and what it held then, so
// that a later use reads exactly those bytes or refuses.
struct InvoiceFileSource {
    std::string ID;
    std::string Path;    // absolute
    std::string Name;    // as shown to the user
    uint64_t Size = 0;
    std::string SHA256;  // lower-case hex
};

// The bytes of a recorded file, exactly as they were when it was recorded; a file gone, unreadable
// or changed since is refused by name.
Result<std::string> readRecordedFile(const InvoiceFileSource& source);

// A recorded file read back for the page: its type as it was handed out, and its bytes.
struct InvoiceFileContent {
    std::string MimeType;
    std::string Bytes;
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
    // Every file returned is recorded under its FileID for invoiceFileSource.
    Result<std::vector<InvoiceFileData>> LoadInvoiceFiles(const std::vector<std::string>& paths);
    std::optional<InvoiceFileSource> invoiceFileSource(const std::string& id);
    // The bytes of the file recorded under `id` (readRecordedFile); an unknown id is refused.
    Result<InvoiceFileContent> ReadInvoiceFile(const std::string& id);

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
    Result<InvoiceFileData> recordInvoiceFile(const std::string& path, const std::string& name,
                                              const std::string& bytes);
    std::mutex invoiceFilesMu;
    std::map<std::string, InvoiceFileSource> invoiceFiles;  // by ID

public:
    // The remembered update package and its lock.
    std::mutex pendingUpdateMu;
    std::shared_ptr<const updateInfo> pendingUpdate;  // null until a check offers a package
};

}  // namespace tq
