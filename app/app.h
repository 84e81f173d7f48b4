#pragma once
// The host object: the shell's context handle and the one service client. Its public methods in upper
// camel case are the calls the page may make (bound in bound_methods.cpp). No Qt here.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history.h"
#include "core/output/merged_pdf.h"
#include "app/shell_context.h"
#include "core/update/update_runtime.h"
#include "core/service/api_client.h"

namespace tq {

// The reply of App::LookupHistory: for each key asked, its latest action or none (null), and a notice
// when the history could not be used (the marks are all none then) or was started anew.
struct HistoryMarks {
    std::vector<std::optional<HistoryEntry>> Latest;
    std::string Notice;
};
void to_json(nlohmann::ordered_json& j, const HistoryEntry& e);
void to_json(nlohmann::ordered_json& j, const HistoryMarks& m);
void to_json(nlohmann::ordered_json& j, const HistoryPage& p);

// The built-in client configuration: product "fp", the build's service address, folder "tq_auth",
// the build's version.
ClientConfig buildClientConfig();

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Replaces the built-in service address before start-up (end-to-end host only).
    void overrideServiceURL(std::string url);

    // Called by the shell once the main window exists, on a thread of its own: creates the client,
    // then restores or computes the window geometry.
    void startup(ShellContext& shell);
    // Called by the shell once when the application ends, while the window still exists.
    void shutdown(ShellContext& shell);

    // The service client and the shell context; bound calls that arrive before start-up has created
    // the client wait here until it exists.
    APIClient& client();
    ShellContext& shell();

    // ---- bound methods: invoice files and printing ----
    Result<std::vector<InvoiceFileData>> OpenInvoiceFiles();
    Result<std::vector<InvoiceFileData>> LoadInvoiceFiles(const std::vector<std::string>& paths);
    // The page's rows of these files are gone: the host lets go of its copies.
    Error ReleaseInvoiceFiles(const std::vector<std::string>& ids);
    Result<nlohmann::json> ReadInvoiceCode(const std::string& id);
    // Saves what the page generated (the workbook) where the user chooses. `history` lists the invoices
    // it holds as JSON (see recordHistory; "" for none), recorded as exported once it is written.
    // Returns the history's notice: empty when there is none.
    Result<std::string> SaveGeneratedFile(const std::string& content, const std::string& suggestedName,
                                          const std::string& kind, const std::string& history);
    // The merged PDF, written here from the imported files following the page's sheet plan (see
    // core/output/merged_pdf.h): {"needImages": []} once saved or cancelled, or the ids of files the host
    // cannot draw, for which the page sends its own renderings in a second call.
    Result<MergedPdfReply> SaveMergedPdf(const std::string& planJson, const std::string& suggestedName);
    // The same document built from the plan and handed to the shell to print (same reply; a
    // cancelled print dialog is success).
    Result<MergedPdfReply> PrintMergedPdf(const std::string& planJson);
    // Stops the print under way (nothing of it prints); none under way: nothing happens.
    Error CancelPrint();

    // ---- bound methods: the history of printed and saved invoices (app/history_methods.cpp) ----
    // Keys as JSON [{code, number}]; never fails for the history itself (a notice says why instead).
    Result<HistoryMarks> LookupHistory(const std::string& keysJson);
    // Query as JSON {number, seller, from, until (ms), offset, limit}: {entries (newest first), total}.
    Result<HistoryPage> SearchHistory(const std::string& queryJson);
    Error DeleteHistoryEntry(const std::string& id);
    Error ClearHistory();
    // Records the invoices `invoices` lists ([{file, type, code, number, date, amount, sellerName?,
    // totalWithTax?}]) as done by `action`, once each; the file's name and digest come from the held
    // copy. Returns the notice for the page: empty when recorded.
    std::string recordHistory(std::string_view action, const nlohmann::json& invoices);

    // ---- bound methods of sign-in, wishes and updates: declared below by their owners ----
    Result<AuthStatus> GetAuthStatus();
    Result<WechatLoginSession> CreateWechatLoginSession();
    Result<AuthStatus> PollWechatLoginSession(const std::string& sessionID);
    Error LogoutAuth();
    Result<std::string> FetchRemoteImageDataURL(const std::string& url);
    Error SubmitWish(const std::string& feature, const std::string& phone);
    Result<UpdateCheckResult> CheckAppUpdate();

    // ---- self-update: start and hand-off (app/update_start.cpp); the package's download and checks
    // are core/update's ----
    Error StartAppUpdate(const std::string& downloadURL);
    // `downloadURL` is the trimmed address that `pending` was found under.
    Error installWindowsUpdate(const std::string& downloadURL, const updateInfo& pending);
    Error launchWindowsUpdateScript(const std::string& tempDir, const std::string& filePath);

    // Set once by startup (under readyMu) and never replaced; read them through shell() and client().
    ShellContext* ctx = nullptr;
    std::unique_ptr<APIClient> authClient;
    // The update's trusted keys (the build's), launcher, clock, one-at-a-time claim and restart countdown.
    UpdateRuntime updates;

private:
    void applyStartupGeometry(ShellContext& shell);
    // True when written, false when the dialog was cancelled.
    Result<bool> saveGeneratedBytes(const std::string& bytes, const std::string& suggestedName, const std::string& kind);

    // Opened on first use; after a failure tried again only once kRetryAfterFailure has passed. Under
    // historyMu; `notice` gets the text to show when a damaged file was moved aside.
    Result<History*> openHistory(std::string& notice);
    std::mutex historyMu;
    std::optional<History> history;
    std::optional<Error> historyFailure;
    std::chrono::steady_clock::time_point historyRetryAt;

    std::mutex readyMu;
    std::condition_variable readyCv;
    std::optional<std::string> serviceURLOverride;
};

}  // namespace tq
