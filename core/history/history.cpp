// The history file: opening (moving a damaged file aside), the schema's versions, and the statements.
// Every statement is prepared with its values bound; no text from outside becomes SQL.
#include "core/history/history.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/platform.h"

namespace tq {

namespace {

// The schema, one step per version: step i brings a file at version i to version i + 1.
constexpr const char* kMigrations[] = {
    // 1: the entries and the two ways they are found (by invoice, newest first).
    "CREATE TABLE entries ("
    "  id INTEGER PRIMARY KEY,"
    "  at INTEGER NOT NULL,"
    "  action TEXT NOT NULL,"
    "  invoice_type TEXT NOT NULL DEFAULT '',"
    "  code TEXT NOT NULL DEFAULT '',"
    "  number TEXT NOT NULL,"
    "  invoice_date TEXT NOT NULL DEFAULT '',"
    "  amount TEXT NOT NULL DEFAULT '',"
    "  file_name TEXT NOT NULL DEFAULT '',"
    "  file_sha256 TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX entries_by_number ON entries(number, at);"
    "CREATE INDEX entries_by_time ON entries(at);",
    // 2: the seller and the total with tax, where the invoice's own data gives them.
    "ALTER TABLE entries ADD COLUMN seller_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN total_with_tax TEXT NOT NULL DEFAULT '';",
};
// One step per version: a new step needs kSchemaVersion raised with it. Files already past a step
// do not run it again, so a change to an existing step would reach new files only.
static_assert(std::size(kMigrations) == History::kSchemaVersion);

// The order is a contract with Statement::entry(), which reads columns 0 to 11 by position:
// seller_name is 8 and file_name is 10. A column added here has to be read there under the same
// index.
constexpr const char* kColumns =
    "id, at, action, invoice_type, code, number, invoice_date, amount, seller_name, total_with_tax, file_name, "
    "file_sha256";

// Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xff is 11, SQLITE_CORRUPT. Only these two primary codes lead open to move a file aside; a
// lock or a full disk does not.
bool isDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// One Chinese sentence for what the user can do something about; SQLite's own words go to stderr.
Error historyError(int code, const std::string& path) {
    switch (code & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Error("历史记录文件无法创建或打开（配置文件夹只读或无权访问）：" + path);
        case SQLITE_READONLY:
            return Error("历史记录文件只读，无法写入：" + path);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Error("历史记录文件被其他程序锁定：" + path);
        case SQLITE_FULL:
            return Error("磁盘已满，无法写入历史记录：" + path);
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return Error("历史记录文件已损坏：" + path);
        default:
            return Error("历史记录读写失败：" + path);
    }
}

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepared() const { return rc_; }
    void bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT has SQLite copy the bytes at once, so a temporary such as
        // containsPattern's result may die after the call. Callers pass std::string, whose data()
        // is not null: an empty text is bound as '' and not as NULL, which the NOT NULL columns
        // and the ?1 = '' test in search rely on.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
    void bind(int i, const std::optional<int64_t>& value) {
        if (value) bind(i, *value);
        else sqlite3_bind_null(stmt_, i);
    }
    int step() { return sqlite3_step(stmt_); }
    void reset() {
        // A statement that has been stepped takes new values only after a reset; clearing them too
        // keeps a value of the last round from carrying over.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    HistoryEntry entry() const {
        HistoryEntry e;
        e.id = integer(0);
        e.at = integer(1);
        e.action = text(2);
        e.invoiceType = text(3);
        e.code = text(4);
        e.number = text(5);
        e.date = text(6);
        e.amount = text(7);
        e.sellerName = text(8);
        e.totalWithTax = text(9);
        e.fileName = text(10);
        e.fileSha256 = text(11);
        return e;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs statements without values (the schema, transactions, pragmas); SQLite's result code.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// "%part%" with LIKE's own characters taken literally.
std::string containsPattern(std::string_view part) {
    // The part 5%_ becomes %5\%\_%, which finds those three characters as they stand. The
    // backslash escapes only where the LIKE names it with ESCAPE, as search does.
    std::string out = "%";
    for (char c : part) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

struct Opened {
    sqlite3* db = nullptr;
    int rc = SQLITE_OK;
};

void logSqlite(sqlite3* db, int rc, std::string_view what) {
    std::fprintf(stderr, "[history] %.*s: %s (%d)%s%s\n", static_cast<int>(what.size()), what.data(), sqlite3_errstr(rc),
                 rc, db ? ": " : "", db ? sqlite3_errmsg(db) : "");
}

// Opens the file and checks that it is a sound database; the connection is closed on failure.
Opened openChecked(const std::string& path, int busyTimeoutMs) {
    Opened o;
    o.rc = sqlite3_open_v2(path.c_str(), &o.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
    if (o.rc == SQLITE_OK) {
        sqlite3_extended_result_codes(o.db, 1);
        sqlite3_busy_timeout(o.db, busyTimeoutMs);
        Statement check(o.db, "PRAGMA quick_check(1)");
        o.rc = check.prepared();
        if (o.rc == SQLITE_OK) {
            o.rc = check.step();
            // quick_check(1) gives one row, "ok" or the first problem found; a problem is turned
            // into SQLITE_CORRUPT so that open treats the file as damaged.
            if (o.rc == SQLITE_ROW) o.rc = check.text(0) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
        }
    }
    // SQLite usually hands out a connection even when opening failed, so it has to be closed here
    // too. The log line comes first because its message is read from that connection.
    if (o.rc != SQLITE_OK) {
        logSqlite(o.db, o.rc, "open");
        sqlite3_close_v2(o.db);
        o.db = nullptr;
    }
    return o;
}

// The damaged file and its journal beside it under one new name; the shared-memory index is rebuilt.
Result<std::string> moveAside(const std::string& path) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string aside = path + ".damaged-" + std::to_string(ms);
    std::error_code ec;
    std::filesystem::rename(fsPath(path), fsPath(aside), ec);
    if (ec) {
        std::fprintf(stderr, "[history] move aside: %s\n", ec.message().c_str());
        return Error("历史记录文件已损坏，且无法移走：" + path);
    }
    // SQLite pairs a journal with its database by name, so the WAL has to take the new name along;
    // left behind, it would sit beside the fresh database. The result is not looked at, as there
    // may be no such file.
    std::filesystem::rename(fsPath(path + "-wal"), fsPath(aside + "-wal"), ec);
    std::filesystem::remove(fsPath(path + "-shm"), ec);
    return aside;
}

// Brings the schema from its version to `target` in one write transaction, so that two programs
// opening a new file at once create it once.
int migrate(sqlite3* db, int target, bool* tooNew) {
    // IMMEDIATE takes the write lock before the version is read. A second program waits here for
    // up to its busy timeout, then reads the version the first one committed and has no steps left
    // to run.
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    int version = 0;
    {
        Statement v(db, "PRAGMA user_version");
        rc = v.prepared();
        if (rc == SQLITE_OK && (rc = v.step()) == SQLITE_ROW) {
            version = static_cast<int>(v.integer(0));
            rc = SQLITE_OK;
        }
    }
    // A newer file is left as it is: rc stays SQLITE_OK and only tooNew tells, so the caller has
    // to test tooNew before rc.
    if (rc == SQLITE_OK && version > History::kSchemaVersion) *tooNew = true;
    // A new file reads version 0 and runs steps 0 and 1; a file at version 1 runs only step 1,
    // which adds the seller and total columns. The first failure ends the loop, and the rollback
    // below undoes the steps before it.
    for (int step = version; rc == SQLITE_OK && !*tooNew && step < target; ++step) {
        rc = exec(db, kMigrations[step]);
    }
    if (rc == SQLITE_OK && !*tooNew && version < target) {
        // The version is a number of this program's, not outside text.
        rc = exec(db, ("PRAGMA user_version = " + std::to_string(target)).c_str());
    }
    if (rc != SQLITE_OK || *tooNew) {
        exec(db, "ROLLBACK");
        return rc;
    }
    return exec(db, "COMMIT");
}

}  // namespace

bool isAllElectronicKey(const HistoryKey& key) {
    // Without a code the number alone has to do, whatever its form. With a code, exactly 20 digits
    // still mean a lookup by number: code "3100" gives false with an 8-digit number and true with
    // a 20-digit one.
    if (key.code.empty()) return true;
    if (key.number.size() != 20) return false;
    for (char c : key.number)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<History> History::open(const std::string& path, int busyTimeoutMs) {
    History h;
    h.path_ = path;
    Opened o = openChecked(path, busyTimeoutMs);
    // Only damage moves the file: one that is locked or cannot be opened is reported below and
    // stays in place. The move is tried once; if the second opening fails too, its error is
    // returned.
    if (!o.db && isDamage(o.rc)) {
        Result<std::string> aside = moveAside(path);
        if (!aside) return aside.error();
        h.movedAside_ = *aside;
        o = openChecked(path, busyTimeoutMs);
    }
    if (!o.db) return historyError(o.rc, path);
    // From here h owns the connection, so each early return below closes it through the
    // destructor.
    h.db_ = o.db;

    std::string journal;
    int rc = SQLITE_OK;
    {
        Statement mode(h.db_, "PRAGMA journal_mode = WAL");
        rc = mode.prepared();
        if (rc == SQLITE_OK) rc = mode.step();
        if (rc == SQLITE_ROW) journal = mode.text(0);
    }
    if (rc != SQLITE_ROW) return h.fail(rc, "journal mode");
    if (journal != "wal") {
        std::fprintf(stderr, "[history] journal mode stays %s\n", journal.c_str());
        return Error("历史记录文件无法切换到共享模式：" + path);
    }

    bool tooNew = false;
    rc = migrate(h.db_, kSchemaVersion, &tooNew);
    if (tooNew) return Error("历史记录文件来自更新版本的程序，无法使用：" + path);
    if (rc != SQLITE_OK) return h.fail(rc, "schema");
    return h;
}

History::History(History&& other) noexcept { *this = std::move(other); }

History& History::operator=(History&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        // The source is left with a null db_, so its destructor closes nothing and the connection
        // keeps one owner.
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        movedAside_ = std::move(other.movedAside_);
        damaged_ = other.damaged_;
    }
    return *this;
}

History::~History() { sqlite3_close_v2(db_); }

// Shared end of failed calls: logs, words the error for the user and notes damage. damaged_ is set
// here and not cleared by later successes, so damage met by one call stays visible through
// damaged().
Error History::fail(int code, std::string_view what) {
    logSqlite(db_, code, what);
    if (isDamage(code)) damaged_ = true;
    return historyError(code, path_);
}

Error History::record(const std::vector<HistoryEntry>& entries) {
    if (entries.empty()) return {};
    int rc = exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return fail(rc, "record");
    {
        Statement insert(db_,
                         "INSERT INTO entries (at, action, invoice_type, code, number, invoice_date, amount, "
                         "seller_name, total_with_tax, file_name, file_sha256) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        rc = insert.prepared();
        for (size_t i = 0; rc == SQLITE_OK && i < entries.size(); ++i) {
            const HistoryEntry& e = entries[i];
            insert.bind(1, e.at);
            insert.bind(2, e.action);
            insert.bind(3, e.invoiceType);
            insert.bind(4, e.code);
            insert.bind(5, e.number);
            insert.bind(6, e.date);
            insert.bind(7, e.amount);
            insert.bind(8, e.sellerName);
            insert.bind(9, e.totalWithTax);
            insert.bind(10, e.fileName);
            insert.bind(11, e.fileSha256);
            rc = insert.step();
            // A finished INSERT gives SQLITE_DONE; turning it into SQLITE_OK keeps the loop going,
            // while any other code stops it and the whole batch is rolled back.
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            insert.reset();
        }
    }
    if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
    if (rc != SQLITE_OK) {
        exec(db_, "ROLLBACK");
        return fail(rc, "record");
    }
    return {};
}

Result<std::vector<std::optional<HistoryEntry>>> History::latest(const std::vector<HistoryKey>& keys) {
    const std::string select = std::string("SELECT ") + kColumns + " FROM entries WHERE number = ?1";
    const std::string order = " ORDER BY at DESC, id DESC LIMIT 1";
    // One read transaction: every key is answered from the same state of the file.
    int rc = exec(db_, "BEGIN");
    if (rc != SQLITE_OK) return fail(rc, "lookup");
    std::vector<std::optional<HistoryEntry>> found;
    found.reserve(keys.size());
    {
        Statement byNumber(db_, (select + order).c_str());
        Statement byCodeAndNumber(db_, (select + " AND code = ?2" + order).c_str());
        rc = byNumber.prepared() != SQLITE_OK ? byNumber.prepared() : byCodeAndNumber.prepared();
        for (size_t i = 0; rc == SQLITE_OK && i < keys.size(); ++i) {
            const bool numberOnly = isAllElectronicKey(keys[i]);
            Statement& s = numberOnly ? byNumber : byCodeAndNumber;
            s.bind(1, keys[i].number);
            if (!numberOnly) s.bind(2, keys[i].code);
            rc = s.step();
            // No row is an answer too: the empty optional added below keeps found in step with
            // keys, so found[i] belongs to keys[i].
            if (rc == SQLITE_ROW) found.emplace_back(s.entry());
            else if (rc == SQLITE_DONE) found.emplace_back();
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
            s.reset();
        }
    }
    exec(db_, "COMMIT");
    if (rc != SQLITE_OK) return fail(rc, "lookup");
    return found;
}

Result<HistoryPage> History::search(const HistoryQuery& query) {
    // Each filter switches itself off: an empty number makes ?1 = '' true, and an unset time makes
    // ?5 or ?6 NULL. The time range is half open: from 1000 until 2000 takes in an entry at 1000
    // but not one at 2000. Count and rows share this text, so the total covers the same rows the
    // pages are cut from.
    const char* where =
        " FROM entries WHERE (?1 = '' OR number LIKE ?2 ESCAPE '\\')"
        " AND (?3 = '' OR seller_name LIKE ?4 ESCAPE '\\')"
        " AND (?5 IS NULL OR at >= ?5) AND (?6 IS NULL OR at < ?6)";
    auto bindFilter = [&](Statement& s) {
        s.bind(1, query.number);
        s.bind(2, containsPattern(query.number));
        s.bind(3, query.seller);
        s.bind(4, containsPattern(query.seller));
        s.bind(5, query.fromMs);
        s.bind(6, query.untilMs);
    };
    // One read transaction keeps the count and the page on the same state of the file while other
    // programs write.
    int rc = exec(db_, "BEGIN");
    if (rc != SQLITE_OK) return fail(rc, "search");
    HistoryPage page;
    {
        Statement count(db_, (std::string("SELECT count(*)") + where).c_str());
        Statement rows(db_, (std::string("SELECT ") + kColumns + where +
                             " ORDER BY at DESC, id DESC LIMIT ?7 OFFSET ?8")
                                .c_str());
        rc = count.prepared() != SQLITE_OK ? count.prepared() : rows.prepared();
        if (rc == SQLITE_OK) {
            bindFilter(count);
            rc = count.step();
            if (rc == SQLITE_ROW) {
                page.total = count.integer(0);
                rc = SQLITE_OK;
            }
        }
        if (rc == SQLITE_OK) {
            bindFilter(rows);
            // SQLite takes a negative LIMIT as no limit; a limit of 0 gives no entries but still
            // the total.
            rows.bind(7, query.limit < 0 ? int64_t{-1} : query.limit);
            rows.bind(8, query.offset < 0 ? int64_t{0} : query.offset);
            while ((rc = rows.step()) == SQLITE_ROW) page.entries.push_back(rows.entry());
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
    }
    exec(db_, "COMMIT");
    if (rc != SQLITE_OK) return fail(rc, "search");
    return page;
}

Error History::remove(int64_t id) {
    Statement del(db_, "DELETE FROM entries WHERE id = ?1");
    int rc = del.prepared();
    if (rc == SQLITE_OK) {
        del.bind(1, id);
        rc = del.step();  // one statement: its own transaction
    }
    // A DELETE ends with SQLITE_DONE whether it met a row or not, which is why an unknown id
    // passes.
    if (rc != SQLITE_DONE) return fail(rc, "remove");
    return {};
}

Error History::clear() {
    const int rc = exec(db_, "DELETE FROM entries");
    if (rc != SQLITE_OK) return fail(rc, "clear");
    return {};
}

// Uses the same steps as migrate: version 1 runs step 0 and stamps 1, so a later open has step 1
// left to do. Version 3 runs both steps and stamps 3, which open then refuses as newer. The path
// must not hold a history yet, since CREATE TABLE fails on an existing table.
Error createHistoryAtVersion(const std::string& path, int version) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    for (int step = 0; rc == SQLITE_OK && step < version && step < History::kSchemaVersion; ++step)
        rc = exec(db, kMigrations[step]);
    if (rc == SQLITE_OK) rc = exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
    sqlite3_close_v2(db);
    return rc == SQLITE_OK ? Error() : historyError(rc, path);
}

}  // namespace tq
