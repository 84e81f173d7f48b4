#pragma once
// core/history: what was already printed, saved into a merged PDF or exported to the workbook, kept in
// one SQLite file in the configuration folder so that an invoice met again (under another file name,
// weeks later) is recognised. It includes core/base only; the page's calls are in app/. No Qt.
//
// The file (kHistoryFileName) holds one table, `entries`: one row per invoice and action, with the
// action's time in milliseconds since 1970 (UTC). Its schema version is PRAGMA user_version; opening
// an older file brings it up to date in one transaction per step. WAL mode and a busy timeout let
// several windows (other user sessions) read and record at once; every write is one transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

struct sqlite3;

namespace tq {

inline constexpr std::string_view kHistoryFileName = "history.sqlite3";

// What was done with an invoice, as the user reads it.
inline constexpr std::string_view kActionPrint = "打印";
inline constexpr std::string_view kActionSavePdf = "下载PDF";
inline constexpr std::string_view kActionExport = "导出表格";

struct HistoryEntry {
    int64_t id = 0;  // given by the history
    int64_t at = 0;  // ms since 1970-01-01 UTC
    std::string action;
    std::string invoiceType;
    std::string code;    // empty for 数电 invoices
    std::string number;
    std::string date;    // the invoice's date as its QR gives it
    std::string amount;  // the QR's amount
    std::string sellerName;
    std::string totalWithTax;
    std::string fileName;
    std::string fileSha256;
};

// An invoice to look up: by code and number, or by number alone for a 数电 invoice (20 digits, or no
// code).
struct HistoryKey {
    std::string code;
    std::string number;
};
bool isAllElectronicKey(const HistoryKey& key);

struct HistoryQuery {
    std::string number;  // part of the number
    std::string seller;  // part of the seller's name
    std::optional<int64_t> fromMs;   // the action at or after
    std::optional<int64_t> untilMs;  // the action before
    int64_t offset = 0;
    int64_t limit = 50;
};

struct HistoryPage {
    std::vector<HistoryEntry> entries;  // newest first
    int64_t total = 0;                  // entries that match, over every page
};

class History {
public:
    // Opens the file, creating it and its schema when missing. A file that is not a database or is
    // damaged is renamed aside ("<name>.damaged-<time>") and a new one started: movedAside() names
    // it. Fails when the file can be neither opened nor created (a read-only folder, a lock held
    // longer than `busyTimeoutMs`, a file of a newer version of the program).
    static Result<History> open(const std::string& path, int busyTimeoutMs = 3000);

    History(History&& other) noexcept;
    History& operator=(History&& other) noexcept;
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History();

    // All in one transaction; ids are given here.
    Error record(const std::vector<HistoryEntry>& entries);
    // The latest entry for each key, in the keys' order (none when the invoice was never seen).
    Result<std::vector<std::optional<HistoryEntry>>> latest(const std::vector<HistoryKey>& keys);
    Result<HistoryPage> search(const HistoryQuery& query);
    // An unknown id is no error.
    Error remove(int64_t id);
    Error clear();

    const std::string& movedAside() const { return movedAside_; }
    // True once a statement found the file damaged: it should be opened again (and moved aside).
    bool damaged() const { return damaged_; }

    static constexpr int kSchemaVersion = 2;

private:
    History() = default;
    Error fail(int code, std::string_view what);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::string movedAside_;
    bool damaged_ = false;
};

// The schema at `version` alone, for tests of the upgrade path: a file as an older program left it.
Error createHistoryAtVersion(const std::string& path, int version);

}  // namespace tq
