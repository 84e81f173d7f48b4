// The page's side of the history (core/history): marks for invoices met again, the history view's
// search and deletions, and what printing, the merged PDF and the workbook record once they are done.
// A history that cannot be used never fails those: the page gets a notice saying why instead.
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "app/app.h"
#include "core/base/digest.h"
#include "core/base/platform.h"

namespace tq {

namespace {

using nlohmann::json;

constexpr auto kRetryAfterFailure = std::chrono::seconds(30);

// Reads a member as text: a string as it is, a number in its JSON form (12 gives "12"). Missing,
// null and other kinds give "", so callers cannot tell a missing member from an empty one.
std::string field(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

// Wall-clock time, because entries are kept across runs; the retry wait below uses the steady
// clock instead.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<json> parseJson(const std::string& text) {
    // With exceptions off, bad syntax comes back as a discarded value, turned into an Error here.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Error("历史记录请求格式错误");
    return parsed;
}

// Why the marks are off; the page shows each text once.
std::string unavailableNotice(const Error& e) {
    return "历史记录不可用，已处理的发票暂不标记（不影响打印和保存）：" + e.message();
}

}  // namespace

// The page depends on these keys, and some differ from the members: invoiceType goes out as "type"
// and fileSha256 as "sha256".
void to_json(nlohmann::ordered_json& j, const HistoryEntry& e) {
    j = nlohmann::ordered_json{{"id", e.id},
                               {"at", e.at},
                               {"action", e.action},
                               {"type", e.invoiceType},
                               {"code", e.code},
                               {"number", e.number},
                               {"date", e.date},
                               {"amount", e.amount},
                               {"sellerName", e.sellerName},
                               {"totalWithTax", e.totalWithTax},
                               {"fileName", e.fileName},
                               {"sha256", e.fileSha256}};
}

void to_json(nlohmann::ordered_json& j, const HistoryMarks& m) {
    nlohmann::ordered_json marks = nlohmann::ordered_json::array();
    for (const std::optional<HistoryEntry>& e : m.Latest) {
        // An invoice without history still takes a place as null, so the page can match marks to
        // its keys by position.
        if (e) marks.push_back({{"action", e->action}, {"at", e->at}});
        else marks.push_back(nullptr);
    }
    j = nlohmann::ordered_json{{"marks", std::move(marks)}, {"notice", m.Notice}};
}

void to_json(nlohmann::ordered_json& j, const HistoryPage& p) {
    j = nlohmann::ordered_json{{"entries", p.entries}, {"total", p.total}};
}

// Returns the shared History, opening it when needed. Callers hold historyMu for as long as they
// use the pointer, because a later call may reset the object behind it when the file proves
// damaged.
Result<History*> App::openHistory(std::string& notice) {
    // Under historyMu.
    if (history && history->damaged()) history.reset();
    if (history) return &*history;
    const auto now = std::chrono::steady_clock::now();
    // After a failure at second 100, a call at 129 gets the stored error without touching the
    // file, and one at 130 tries again.
    if (historyFailure && now < historyRetryAt) return *historyFailure;

    Result<std::string> dir = client().configDirPath("创建配置目录失败");
    // A missing configuration folder is passed on as a failed open, so it starts the same wait.
    Result<History> opened = dir ? History::open(*dir + std::string(1, kPathSeparators.back()) + std::string(kHistoryFileName))
                                 : Result<History>(dir.error());
    if (!opened) {
        // Tried again later, not on every call: a locked file would hold each call for the busy timeout.
        historyFailure = opened.error();
        historyRetryAt = now + kRetryAfterFailure;
        return opened.error();
    }
    historyFailure.reset();
    history = std::move(*opened);
    // Only the call that opens the file can set this notice; later ones return above with the
    // object already open.
    if (!history->movedAside().empty())
        notice = "历史记录文件已损坏，已另存为 " + history->movedAside() + "，并新建了历史记录";
    return &*history;
}

Result<HistoryMarks> App::LookupHistory(const std::string& keysJson) {
    Result<json> parsed = parseJson(keysJson);
    if (!parsed) return parsed.error();
    if (!parsed->is_array()) return Error("历史记录请求格式错误");
    std::vector<HistoryKey> keys;
    keys.reserve(parsed->size());
    for (const json& k : *parsed) {
        if (!k.is_object()) return Error("历史记录请求格式错误");
        // A key lacking its code or number is kept with empty text, since dropping it would shift
        // the marks after it.
        keys.push_back({field(k, "code"), field(k, "number")});
    }

    HistoryMarks marks;
    // Sized before the history is opened, so the early returns below still answer with one empty
    // mark per key: three keys give three nulls and a notice.
    marks.Latest.resize(keys.size());
    std::lock_guard lock(historyMu);
    Result<History*> h = openHistory(marks.Notice);
    if (!h) {
        marks.Notice = unavailableNotice(h.error());
        return marks;
    }
    Result<std::vector<std::optional<HistoryEntry>>> found = (*h)->latest(keys);
    if (!found) {
        marks.Notice = unavailableNotice(found.error());
        return marks;
    }
    marks.Latest = std::move(*found);
    return marks;
}

Result<HistoryPage> App::SearchHistory(const std::string& queryJson) {
    Result<json> parsed = parseJson(queryJson);
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return Error("历史记录请求格式错误");
    HistoryQuery q;
    q.number = field(*parsed, "number");
    q.seller = field(*parsed, "seller");
    // A missing or non-numeric member gives no value: from and until then stay unset, while offset
    // becomes 0 and limit 50. A fraction is cut, so 2.9 becomes 2.
    auto number = [&](const char* key) -> std::optional<int64_t> {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_number()) return std::nullopt;
        return it->get<int64_t>();
    };
    q.fromMs = number("from");
    q.untilMs = number("until");
    q.offset = number("offset").value_or(0);
    q.limit = number("limit").value_or(50);

    std::string notice;
    std::lock_guard lock(historyMu);
    Result<History*> h = openHistory(notice);
    if (!h) return wrap("历史记录不可用", h.error());
    return (*h)->search(q);
}

Error App::DeleteHistoryEntry(const std::string& id) {
    int64_t value = 0;
    try {
        size_t used = 0;
        // stoll throws when there are no digits or the number overflows, and stops at the first
        // foreign character: "12a" uses 2 of 3 characters and is refused below.
        value = std::stoll(id, &used);
        if (used != id.size()) return Error("历史记录编号无效");
    } catch (...) {
        return Error("历史记录编号无效");
    }
    std::string notice;
    std::lock_guard lock(historyMu);
    Result<History*> h = openHistory(notice);
    if (!h) return wrap("历史记录不可用", h.error());
    return (*h)->remove(value);
}

Error App::ClearHistory() {
    std::string notice;
    // Held until clear returns, so no other call can use the history in between.
    std::lock_guard lock(historyMu);
    Result<History*> h = openHistory(notice);
    if (!h) return wrap("历史记录不可用", h.error());
    return (*h)->clear();
}

// Collects the entries first and takes historyMu only to write them, so hashing files does not
// hold up other history calls. It runs after the output is done, hence a notice instead of an
// Error.
std::string App::recordHistory(std::string_view action, const nlohmann::json& invoices) {
    if (!invoices.is_array() || invoices.empty()) return {};
    APIClient& c = client();
    // Taken once, so the entries of one batch share the same time.
    const int64_t at = nowMs();
    std::vector<HistoryEntry> entries;
    std::set<std::pair<std::string, std::string>> seen;  // once per invoice, however many pages it has
    for (const json& o : invoices) {
        if (!o.is_object()) continue;
        HistoryEntry e;
        e.at = at;
        e.action = std::string(action);
        e.invoiceType = field(o, "type");
        e.code = field(o, "code");
        e.number = field(o, "number");
        e.date = field(o, "date");
        e.amount = field(o, "amount");
        e.sellerName = field(o, "sellerName");
        e.totalWithTax = field(o, "totalWithTax");
        // An invoice without a number is left out. Two items with code "A" and number "1" give one
        // entry, from the first; the same number under another code is recorded separately.
        if (e.number.empty() || !seen.insert({e.code, e.number}).second) continue;
        // When the client has no source for the file, the entry is still recorded, with an empty
        // name and digest.
        if (std::optional<InvoiceFileSource> source = c.invoiceFileSource(field(o, "file"))) {
            e.fileName = source->Name;
            if (source->Bytes) e.fileSha256 = sha256Hex(*source->Bytes);
        }
        entries.push_back(std::move(e));
    }
    // With nothing left to record, the history file is not even opened.
    if (entries.empty()) return {};

    std::string notice;
    std::lock_guard lock(historyMu);
    Result<History*> h = openHistory(notice);
    if (!h) return unavailableNotice(h.error());
    if (Error e = (*h)->record(entries)) return unavailableNotice(e);
    // Not empty when this call opened the history and found the old file moved aside; the entries
    // are recorded all the same.
    return notice;
}

}  // namespace tq
