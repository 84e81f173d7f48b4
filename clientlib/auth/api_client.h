#pragma once
// The service client: configuration, the request layer to the remote service, and every host operation
// that goes with it (state files, invoice files, update registry). One instance lives for the process.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clientlib/auth/client_config.h"
#include "clientlib/auth/error.h"

namespace tq {

struct WindowLayout {
    int64_t X = 0;
    int64_t Y = 0;
    int64_t Width = 0;
    int64_t Height = 0;
};

struct InvoiceFileData {
    std::string Name;
    std::string MimeType;
    std::string Content;  // standard base64 of the whole file
};
void to_json(nlohmann::json& j, const InvoiceFileData& f);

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
    Result<std::string> configDirPath();
    Result<std::string> windowLayoutPath();
    Result<WindowLayout> LoadWindowLayout();
    Error SaveWindowLayout(const WindowLayout& layout);

    // ---- invoice files ----
    Result<std::vector<InvoiceFileData>> LoadInvoiceFiles(const std::vector<std::string>& paths);

    // ---- sign-in state, sign-in, remote images, wishes, updates: declared below by their owners ----

private:
    ClientConfig cfg;

public:
    // The remembered update package and its lock.
    std::mutex pendingUpdateMu;
};

}  // namespace tq
