// The history of printed and saved invoices on real SQLite files in temporary folders: recording,
// lookups, the history view's search, the schema's upgrade, and a file that is damaged, in a
// read-only folder, locked by another process or written by two processes at once. Then the App's
// side: a saved workbook records its invoices with the held file's name and digest.
#include <sqlite3.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.h"
#include "app/bound_methods.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/history/history.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

// Fills the fields the tests do not vary with fixed values; id and totalWithTax keep their
// defaults. The time is in milliseconds, and small numbers such as 1000 serve as well as real
// times, since only their order matters.
HistoryEntry entry(std::string action, int64_t at, std::string code, std::string number, std::string seller = "") {
    HistoryEntry e;
    e.action = std::move(action);
    e.at = at;
    e.code = std::move(code);
    e.number = std::move(number);
    e.invoiceType = "10";
    e.date = "20261103";
    e.amount = "100.00";
    e.sellerName = std::move(seller);
    e.fileName = "a.pdf";
    return e;
}

// Runs `child` in a forked process (its exit status is its result) and returns its pid. The child
// opens its own connections: none crosses the fork.
template <typename F>
pid_t forkChild(F child) {
    // fork returns 0 in the child, which leaves through _exit: no destructors or exit handlers run
    // there, so the child cannot clean up the fixture or report test results a second time.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    return pid;
}

// Exit codes pass through unchanged, so a child that returned 3 gives 3. A child ended by a signal
// gives 128 plus the signal's number, as shells do: SIGKILL, 9, gives 137.
int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HistoryTest : public ::testing::Test {
protected:
    // Gives the folder a known mode, whatever the umask was when it was made.
    void SetUp() override { fs::permissions(dir.path(), fs::perms(0755)); }
    std::string path() const { return dir / "history.sqlite3"; }
    TempDir dir;
};

TEST_F(HistoryTest, RecordsAndFindsTheLatestActionOfEachInvoice) {
    Result<History> h = History::open(path());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(h->movedAside().empty());
    const std::string allElectronic = "24112000000012345678";
    // One batch of four, not in order of time: the entry at 3000 goes in before the one at 2000.
    // Both carry the number 12345678, so the lookup without a code below must answer 3000, which
    // shows that the time decides and not the order of insertion.
    ASSERT_FALSE(h->record({entry("打印", 1000, "011002300111", "12345678", "北京某某科技有限公司"),
                            entry("导出表格", 3000, "011002300111", "12345678"),
                            entry("下载PDF", 2000, "033002300222", "12345678"),
                            entry("打印", 5000, "", allElectronic, "上海100%公司")}));

    // An action of nullopt means that the lookup must find nothing; at is not looked at then.
    struct Case {
        HistoryKey key;
        std::optional<std::string> action;  // the latest, or none
        int64_t at = 0;
    };
    // The sixth case asks with a code for an invoice that was stored without one. It must still be
    // found, because its 20-digit number is enough by itself.
    const std::vector<Case> cases = {
        {{"011002300111", "12345678"}, "导出表格", 3000},  // the later of two actions
        {{"033002300222", "12345678"}, "下载PDF", 2000},   // the same number under another code is another invoice
        {{"044002300333", "12345678"}, std::nullopt},
        {{"011002300111", "87654321"}, std::nullopt},
        {{"", allElectronic}, "打印", 5000},  // 数电: by number alone
        {{"011002300111", allElectronic}, "打印", 5000},
        {{"", "12345678"}, "导出表格", 3000},  // no code: by number alone as well
    };
    std::vector<HistoryKey> keys;
    for (const Case& c : cases) keys.push_back(c.key);
    Result<std::vector<std::optional<HistoryEntry>>> found = h->latest(keys);
    ASSERT_TRUE(found) << found.error().message();
    // There is one answer for each key, in the order of the keys, and an empty one where nothing
    // is known. The loop relies on this when it pairs found[i] with cases[i].
    ASSERT_EQ(found->size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].key.code + "/" + cases[i].key.number);
        // Fatal, because the lines below dereference both optionals.
        ASSERT_EQ((*found)[i].has_value(), cases[i].action.has_value());
        if (!cases[i].action) continue;
        EXPECT_EQ((*found)[i]->action, *cases[i].action);
        EXPECT_EQ((*found)[i]->at, cases[i].at);
    }

    // Deleting the latest action of an invoice leaves its earlier one; clearing leaves nothing.
    const int64_t exportId = (*found)[0]->id;
    // Removes the entry at 3000, so the one at 1000 becomes the latest. Its seller is checked as
    // well, since the removed entry had none.
    ASSERT_FALSE(h->remove(exportId));
    found = h->latest({{"011002300111", "12345678"}});
    ASSERT_TRUE(found && (*found)[0]);
    EXPECT_EQ((*found)[0]->action, "打印");
    EXPECT_EQ((*found)[0]->sellerName, "北京某某科技有限公司");
    ASSERT_FALSE(h->remove(exportId)) << "an id already gone is no error";
    ASSERT_FALSE(h->clear());
    // A cleared history still answers with one slot for each key, all of them empty.
    found = h->latest(keys);
    ASSERT_TRUE(found);
    for (const auto& f : *found) EXPECT_FALSE(f);
}

TEST_F(HistoryTest, SearchFiltersPagesNewestFirst) {
    Result<History> h = History::open(path());
    ASSERT_TRUE(h) << h.error().message();
    std::vector<HistoryEntry> entries;
    // Entry i has the time 1000 * i and the number 1001000 + i, so the times run from 0 to 29000.
    // The sellers with "100%_" are those where i is a multiple of 3, ten of the thirty.
    for (int i = 0; i < 30; ++i)
        entries.push_back(entry("打印", 1000 * i, "011002300111", "100" + std::to_string(1000 + i),
                                i % 3 == 0 ? "上海100%_公司" : "北京某某公司"));
    ASSERT_FALSE(h->record(entries));

    // total counts all matches whatever the page holds, so "past the end" still expects 30 with an
    // empty page.
    struct Case {
        std::string name;
        HistoryQuery query;
        int64_t total;
        std::vector<int64_t> at;  // of the page, newest first
    };
    auto query = [](std::string number, std::string seller, std::optional<int64_t> from, std::optional<int64_t> until,
                    int64_t offset, int64_t limit) {
        HistoryQuery q;
        q.number = std::move(number);
        q.seller = std::move(seller);
        q.fromMs = from;
        q.untilMs = until;
        q.offset = offset;
        q.limit = limit;
        return q;
    };
    // "100102" fits the numbers 1001020 to 1001029, ten entries. With all filters, the seller
    // leaves the multiples of 3 and the times below 10000 leave 0, 3000, 6000 and 9000. In the
    // "某%" case an unescaped % would match the twenty sellers that have 某 in their name, so 0
    // proves the escaping.
    const std::vector<Case> cases = {
        {"all, first page", query("", "", {}, {}, 0, 3), 30, {29000, 28000, 27000}},
        {"all, last page", query("", "", {}, {}, 27, 10), 30, {2000, 1000, 0}},
        {"part of a number", query("100102", "", {}, {}, 0, 50), 10, {29000, 28000, 27000, 26000, 25000, 24000, 23000, 22000, 21000, 20000}},
        {"seller, LIKE's characters taken literally", query("", "100%_", {}, {}, 0, 4), 10, {27000, 24000, 21000, 18000}},
        {"a % alone matches no seller without one", query("", "某%", {}, {}, 0, 5), 0, {}},
        {"date range, the end left out", query("", "", 5000, 8000, 0, 50), 3, {7000, 6000, 5000}},
        {"all filters", query("10010", "上海", 0, 10000, 0, 50), 4, {9000, 6000, 3000, 0}},
        {"past the end", query("", "", {}, {}, 40, 10), 30, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<HistoryPage> page = h->search(c.query);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->total, c.total);
        std::vector<int64_t> at;
        for (const HistoryEntry& e : page->entries) at.push_back(e.at);
        // Comparing the whole list checks the order and the length of the page together.
        EXPECT_EQ(at, c.at);
    }
}

TEST_F(HistoryTest, OlderFilesAreUpgradedAndNewerOnesLeftAlone) {
    // A file of schema version 1 (no seller, no total) with one entry in it.
    ASSERT_FALSE(createHistoryAtVersion(path(), 1));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // Written with plain SQL, because History::open would upgrade the file before an old entry
    // could be recorded in it.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO entries (at, action, code, number, file_name) "
                           "VALUES (42, '打印', '011002300111', '12345678', 'old.pdf')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    {
        // The block closes this history before the file is opened directly again below.
        Result<History> h = History::open(path());
        ASSERT_TRUE(h) << h.error().message();
        Result<std::vector<std::optional<HistoryEntry>>> found = h->latest({{"011002300111", "12345678"}});
        ASSERT_TRUE(found && (*found)[0]);
        EXPECT_EQ((*found)[0]->fileName, "old.pdf");
        // An entry from before the seller column reads as an empty seller, not as an error.
        EXPECT_EQ((*found)[0]->sellerName, "");
        // The time 50 is later than the old entry's 42, so the lookup below must return this one.
        // Its total shows that a column added by the upgrade can be written and read.
        HistoryEntry withSeller = entry("打印", 50, "011002300111", "12345678", "新公司");
        withSeller.totalWithTax = "113.00";
        ASSERT_FALSE(h->record({withSeller}));
        found = h->latest({{"011002300111", "12345678"}});
        ASSERT_TRUE(found && (*found)[0]);
        EXPECT_EQ((*found)[0]->totalWithTax, "113.00");
    }
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* v = nullptr;
    // SQLite keeps user_version in the file itself, which is how an open can tell an older file
    // from a newer one.
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr);
    ASSERT_EQ(sqlite3_step(v), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(v, 0), History::kSchemaVersion);
    // Must come before sqlite3_close, which refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(v);
    // A later program's file: refused, not touched.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // 99 is above kSchemaVersion, so the open must fail with an error that names the file, not
    // treat it as damaged and move it aside.
    Result<History> newer = History::open(path());
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().message(), "历史记录文件来自更新版本的程序，无法使用：" + path());
}

TEST_F(HistoryTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
    // A real history whose second page is overwritten, and a file that was never a database.
    {
        Result<History> h = History::open(path());
        ASSERT_TRUE(h);
        std::vector<HistoryEntry> many;
        // 500 entries make the file longer than three pages of 4096 bytes, which the damage below
        // needs.
        for (int i = 0; i < 500; ++i) many.push_back(entry("打印", i, "011002300111", std::to_string(10000000 + i)));
        ASSERT_FALSE(h->record(many));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // Moves what the write-ahead log may still hold into the main file and empties the log, so
    // that the bytes read next are the whole database.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string bytes = readFile(path());
    // Guards the fill below, which writes up to byte 3 * 4096 of the copy.
    ASSERT_GT(bytes.size(), 3 * 4096u);
    std::string damagedPage = bytes;
    // Overwrites bytes 4096 to 12287, the second and third blocks of 4096. The first block with
    // the database header stays whole, so the file still looks like a database at its start and
    // the damage must be found further in.
    std::fill(damagedPage.begin() + 4096, damagedPage.begin() + 3 * 4096, '\x5a');

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pages overwritten", damagedPage},
        {"not a database", std::string("这不是数据库") + std::string(5000, 'x')},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // The paths are gathered first, because removing files while a directory_iterator walks
        // the folder leaves it open what the walk still sees. Clearing everything also takes away
        // log files and the copy moved aside in the case before, so that each case starts from its
        // own content alone.
        std::vector<fs::path> old;
        for (const auto& e : fs::directory_iterator(dir.path())) old.push_back(e.path());
        for (const fs::path& p : old) fs::remove(p);
        writeFile(path(), content);
        Result<History> h = History::open(path());
        ASSERT_TRUE(h) << h.error().message();
        ASSERT_FALSE(h->movedAside().empty());
        EXPECT_EQ(h->movedAside().rfind(path() + ".damaged-", 0), 0u) << h->movedAside();
        // The moved file must hold the same bytes as before, so nothing in it was repaired or
        // rewritten on the way.
        EXPECT_EQ(readFile(h->movedAside()), content) << "kept as it was";
        ASSERT_FALSE(h->record({entry("打印", 1, "011002300111", "12345678")}));
        Result<HistoryPage> page = h->search({});
        ASSERT_TRUE(page);
        // Only the entry recorded just now: the new file starts empty, and none of the 500 old
        // ones are carried over.
        EXPECT_EQ(page->total, 1);
    }
}

TEST_F(HistoryTest, AReadOnlyFolderIsRefusedInWords) {
    const std::string folder = dir / "readonly";
    fs::create_directories(folder);
    // One folder still empty, one where the history was written before it became read-only.
    const std::string existing = dir / "readonly-existing";
    fs::create_directories(existing);
    {
        Result<History> h = History::open(existing + "/history.sqlite3");
        ASSERT_TRUE(h);
        ASSERT_FALSE(h->record({entry("打印", 1, "011002300111", "12345678")}));
    }
    // The modes change only now, after the existing history has been written and closed by the end
    // of its block.
    fs::permissions(folder, fs::perms(0555));
    fs::permissions(existing, fs::perms(0555));
    // Mode bits do not hold root back, which matters when the tests run as root. The object lives
    // to the end of the test, so both opens below happen under it.
    UnprivilegedFileAccess asUser;

    Result<History> fresh = History::open(folder + "/history.sqlite3", 200);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message(), "历史记录文件无法创建或打开（配置文件夹只读或无权访问）：" + folder + "/history.sqlite3");

    Result<History> old = History::open(existing + "/history.sqlite3", 200);
    // Either outcome is accepted: SQLite may open an existing file that it can only read, or the
    // open may be refused. If it opens, the record must return an error; if not, the message must
    // speak of the history file.
    if (old) {
        EXPECT_TRUE(old->record({entry("打印", 2, "011002300111", "12345678")}))
            << "nothing can be written into a read-only folder";
    } else {
        EXPECT_NE(old.error().message().find("历史记录文件"), std::string::npos) << old.error().message();
    }
}

TEST_F(HistoryTest, ALockHeldByAnotherProcessFailsAfterTheBusyTimeout) {
    { ASSERT_TRUE(History::open(path())); }
    // The child writes to ready once it holds the lock, and holds it until the parent closes
    // release. The test thus needs no sleeps to get the order right.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Another program holding the file exclusively (as a database tool in exclusive mode does).
    const pid_t locker = forkChild([&] {
        ::close(release[1]);
        ::close(ready[0]);
        sqlite3* db = nullptr;
        if (sqlite3_open(path().c_str(), &db) != SQLITE_OK) return 2;
        // The INSERT needs the entries table, which the open at the start of the test has created.
        // BEGIN EXCLUSIVE takes the lock, and the transaction stays open, so the row is never
        // committed.
        if (sqlite3_exec(db,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"
                         "INSERT INTO entries (at, action, number) VALUES (1, '打印', '1');",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            return 3;
        char c = 1;
        // Sent only once the lock is held. If the child returns earlier, its end of the pipe
        // closes and the parent's read gives 0, so the test fails at once instead of hanging.
        if (::write(ready[1], &c, 1) != 1) return 4;
        ::read(release[0], &c, 1);  // until the test lets go
        // Reached when the parent closes its end of release and the read above returns. The child
        // closed its own copy of that end at the start; with the copy open the read would never
        // come to an end.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return 0;
    });
    ::close(release[0]);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the locking process did not get its lock";
    ::close(ready[0]);

    // The steady clock is not moved by changes to the system time, so the measured wait is real.
    const auto start = std::chrono::steady_clock::now();
    Result<History> locked = History::open(path(), 300);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "历史记录文件被其他程序锁定：" + path());
    // The timeout given was 300 ms; 50 ms of leeway are left for how the waiting is split up.
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "the busy timeout was waited out";

    ::close(release[1]);
    // The child must be gone before the next open, since its lock is released only by the rollback
    // and the close. Exit code 0 also tells that none of its steps failed.
    EXPECT_EQ(waitExit(locker), 0);
    Result<History> h = History::open(path(), 300);
    ASSERT_TRUE(h) << h.error().message();
    Result<HistoryPage> page = h->search({});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 0) << "the other program's write was rolled back";
}

TEST_F(HistoryTest, TwoProcessesRecordingAtOnceLoseNothing) {
    constexpr int kEach = 300;
    // A starting gate: nothing is ever written to it. Both children block reading until the parent
    // closes the last writing end, and then both reads return together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const std::string prefix : {"1", "2"}) {
        // prefix is captured by value, so each child has its own. The numbers run from 11000000 in
        // one and from 21000000 in the other, so no number can come from both.
        children.push_back(forkChild([&, prefix] {
            ::close(go[1]);
            char c;
            ::read(go[0], &c, 1);  // both start together
            // Each opens the same file (the first creates it) and records one entry a transaction.
            Result<History> h = History::open(path(), 10000);
            if (!h) return 2;
            // 300 transactions in each child, all competing for the same file. The busy timeout of
            // 10000 ms lets one wait for the other's transaction instead of failing.
            for (int i = 0; i < kEach; ++i)
                if (h->record({entry("打印", i, "011002300111", prefix + std::to_string(1000000 + i))})) return 3;
            return 0;
        }));
    }
    ::close(go[0]);
    ::close(go[1]);  // start
    // Both children are waited for before the file is opened here, so the counts below are final.
    for (pid_t child : children) EXPECT_EQ(waitExit(child), 0) << "2: open failed, 3: a record failed";

    Result<History> h = History::open(path());
    ASSERT_TRUE(h) << h.error().message();
    HistoryQuery all;
    // A limit of -1 sets no limit, so the page holds all 600 entries and not just a first part of
    // them.
    all.limit = -1;
    Result<HistoryPage> page = h->search(all);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 2 * kEach);
    std::set<std::string> numbers;
    for (const HistoryEntry& e : page->entries) numbers.insert(e.number);
    // 600 entries with 600 different numbers: the total would show a lost entry, and the set would
    // show one written twice in place of another.
    EXPECT_EQ(numbers.size(), 2u * kEach) << "every entry of both processes is there once";
}

// ---- the App: recording a saved workbook, the marks, a history that cannot be opened ----

class AppHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(dir.path(), fs::perms(0755));
        app.startup(shell);
        table.clear();
        // The key is copied from m.name before m is moved from, because the pair inside the map
        // builds its first member before its second.
        for (BoundMethod& m : boundMethods(app)) table.emplace(m.name, std::move(m));
    }
    // Returns the id under which the app holds the file. The invoices name it in "file", and the
    // app takes the file's name and digest from there.
    std::string loadFile(const std::string& name, const std::string& bytes) {
        writeFile(dir / name, bytes);
        Result<std::vector<InvoiceFileData>> loaded = app.client().LoadInvoiceFiles({dir / name});
        EXPECT_TRUE(loaded && loaded->size() == 1);
        return loaded->at(0).FileID;
    }
    // Calls a method by its name with a JSON array of arguments. at() throws on an unknown name,
    // so a renamed method fails the test instead of adding an empty one to the table.
    CallOutcome call(const std::string& name, json args) { return table.at(name).invoke(args); }

    ScopedConfigHome home;
    TempDir dir;
    ScriptedShell shell;
    App app;
    std::map<std::string, BoundMethod> table;
};

TEST_F(AppHistoryTest, ASavedWorkbookRecordsItsInvoicesOnceACancelRecordsNothing) {
    const std::string id = loadFile("发票A.pdf", "%PDF-a");
    // The first two are the same code and number, and the first has the fuller details, which must
    // be the ones recorded. The third names a file id the app does not hold.
    const json invoices = json::array({
        {{"file", id}, {"type", "10"}, {"code", "011002300111"}, {"number", "12345678"}, {"date", "20261103"},
         {"amount", "100.00"}, {"sellerName", "北京某某公司"}, {"totalWithTax", "113.00"}},
        {{"file", id}, {"code", "011002300111"}, {"number", "12345678"}},  // the same invoice again: once
        {{"file", "no-such-id"}, {"code", ""}, {"number", "24112000000012345678"}},
    });

    // An empty path stands for a save dialog that was cancelled. The call itself still succeeds.
    shell.answerSave("");
    CallOutcome cancelled = call("SaveGeneratedFile", {base64Encode("x"), "a.xlsx", "xlsx", invoices.dump()});
    ASSERT_TRUE(cancelled.ok);
    CallOutcome marks = call("LookupHistory", {json::array({{{"code", "011002300111"}, {"number", "12345678"}}}).dump()});
    ASSERT_TRUE(marks.ok);
    EXPECT_EQ(json(marks.value), (json{{"marks", json::array({nullptr})}, {"notice", ""}})) << "a cancel records nothing";

    shell.answerSave(dir / "out.xlsx");
    CallOutcome saved = call("SaveGeneratedFile", {base64Encode("x"), "a.xlsx", "xlsx", invoices.dump()});
    ASSERT_TRUE(saved.ok);
    // Null means that there is nothing to tell the user; when the history cannot be opened, a
    // notice stands here, as in the next test.
    EXPECT_TRUE(saved.value.is_null()) << saved.value.dump();

    CallOutcome page = call("SearchHistory", {json{{"limit", 10}}.dump()});
    ASSERT_TRUE(page.ok) << page.value.dump();
    // Three invoices went in and two entries came out, because the repeated one is recorded once.
    ASSERT_EQ(page.value.at("total"), 2);
    // All entries of one save share a time, so the higher id comes first: index 0 is the invoice
    // with the unknown file, and index 1 is the first invoice.
    const json newest = page.value.at("entries").at(1);  // same time: the later id first
    EXPECT_EQ(newest.at("action"), "导出表格");
    EXPECT_EQ(newest.at("fileName"), "发票A.pdf");
    EXPECT_EQ(newest.at("sha256"), sha256Hex("%PDF-a"));
    EXPECT_EQ(newest.at("sellerName"), "北京某某公司");
    EXPECT_EQ(newest.at("totalWithTax"), "113.00");
    EXPECT_EQ(page.value.at("entries").at(0).at("fileName"), "") << "a file no longer held: no name";

    marks = call("LookupHistory", {json::array({{{"code", "011002300111"}, {"number", "12345678"}},
                                                {{"code", "011002300111"}, {"number", "99999999"}}})
                                       .dump()});
    ASSERT_TRUE(marks.ok);
    // The marks follow the order of the keys asked for, with null for the number never saved.
    EXPECT_EQ(marks.value.at("marks").at(0).at("action"), "导出表格");
    EXPECT_TRUE(marks.value.at("marks").at(1).is_null());

    // The id goes in as decimal text. It was the only entry of this invoice, so its mark is null
    // afterwards.
    ASSERT_TRUE(call("DeleteHistoryEntry", {std::to_string(newest.at("id").get<int64_t>())}).ok);
    marks = call("LookupHistory", {json::array({{{"code", "011002300111"}, {"number", "12345678"}}}).dump()});
    EXPECT_TRUE(marks.value.at("marks").at(0).is_null());
    // Text that is not a plain number is turned away with a message before anything is deleted.
    EXPECT_EQ(json(call("DeleteHistoryEntry", {"1; DROP TABLE entries"}).value), "历史记录编号无效");
    ASSERT_TRUE(call("ClearHistory", json::array()).ok);
    EXPECT_EQ(call("SearchHistory", {"{}"}).value.at("total"), 0);
}

TEST_F(AppHistoryTest, AHistoryThatCannotOpenLeavesSavingWorkingWithANotice) {
    // Something that is not a file where the history should be: it cannot be opened at all.
    fs::create_directories(home.appDir() + "/history.sqlite3");
    // Loading a file does not need the history, so it works although a folder stands where the
    // history file should be.
    const std::string id = loadFile("a.pdf", "%PDF-a");
    const json invoices = json::array({{{"file", id}, {"code", "011002300111"}, {"number", "12345678"}}});
    // The notice puts a sentence for the user before the same error that a read-only folder gives,
    // and ends with the path.
    const std::string expected = "历史记录不可用，已处理的发票暂不标记（不影响打印和保存）：历史记录文件无法创建或打开（配置文件夹只读或无权访问）：" +
                                 home.appDir() + "/history.sqlite3";

    shell.answerSave(dir / "out.xlsx");
    CallOutcome saved = call("SaveGeneratedFile", {base64Encode("bytes"), "a.xlsx", "xlsx", invoices.dump()});
    ASSERT_TRUE(saved.ok);
    // The workbook is written in full although nothing could be recorded; its content is decoded
    // from base64 on the way.
    EXPECT_EQ(readFile(dir / "out.xlsx"), "bytes");
    EXPECT_EQ(json(saved.value), expected);

    CallOutcome marks = call("LookupHistory", {json::array({{{"code", "011002300111"}, {"number", "12345678"}}}).dump()});
    ASSERT_TRUE(marks.ok);
    // The lookup succeeds too, with an empty mark for each key and the same notice, so the page
    // can go on without marks.
    EXPECT_EQ(json(marks.value), (json{{"marks", json::array({nullptr})}, {"notice", expected}}));
    // The search, unlike the lookup, fails: without a history there is no list that it could show.
    EXPECT_FALSE(call("SearchHistory", {"{}"}).ok);
}

}  // namespace
}  // namespace tq::test
