// Invoice files in (by path and through the open dialog) and generated files out (through the save
// dialog), on real temporary folders; plus the bound-method table that carries them to the page.
#include <cstring>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/app.h"
#include "app/bound_methods.h"
#include "core/base/base64.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

// Keeps the order of the result, so comparing against a literal list checks order and duplicates
// as well as which files came back.
std::vector<std::string> names(const std::vector<InvoiceFileData>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Name);
    return out;
}

class InvoiceFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mask decides the mode of saved files: 0666 with 022 masked out is the 0644 that
        // SaveFilterFollowsTheKind expects. Without a fixed mask that check would depend on who
        // runs the tests.
        oldMask = ::umask(022);
        // Traversable by anyone, so that UnprivilegedFileAccess sees exactly the modes set below.
        fs::permissions(dir.path(), fs::perms(0755));
        app.startup(shell);
    }
    void TearDown() override { ::umask(oldMask); }

    Result<std::vector<InvoiceFileData>> load(const std::vector<std::string>& paths) {
        return app.client().LoadInvoiceFiles(paths);
    }
    // What the page reads of a returned file.
    std::string contentOf(const InvoiceFileData& file) {
        Result<InvoiceFileContent> read = app.client().ReadInvoiceFile(file.FileID);
        // A failed read comes back as its message in angle brackets, so a test can expect either
        // bytes or an error with the same EXPECT_EQ. The check below also ties the type given at
        // import to the type given at reading.
        if (!read) return "<" + read.error().message() + ">";
        EXPECT_EQ(read->MimeType, file.MimeType) << file.Name;
        return *read->Bytes;
    }

    mode_t oldMask = 0;
    // Members are built in this order and destroyed in reverse: the config home exists before the
    // app is built, and the shell handed to startup() outlives the app.
    ScopedConfigHome home;
    TempDir dir;
    ScriptedShell shell;
    App app;
};

TEST_F(InvoiceFilesTest, FolderIsReadOneLevelDeepInByteOrder) {
    writeFile(dir / "box/a.pdf", "%PDF-a");
    writeFile(dir / "box/b.txt", "text");
    writeFile(dir / "box/c.JPG", "jpeg-c");
    // Byte order puts upper case first ('B' is 0x42, 'a' is 0x61), so B.Png must lead the list; a
    // case-blind sort would put it after a.pdf.
    writeFile(dir / "box/B.Png", "png-B");
    // An empty file is still an invoice file: it gets a row with size 0 and reads back as an empty
    // string.
    writeFile(dir / "box/d.jpeg", "");
    writeFile(dir / "box/e.tif", "tif");
    writeFile(dir / "box/README", "none");
    writeFile(dir / "box/sub/inner.pdf", "%PDF-inner");
    // A folder whose name ends in .pdf must be neither listed as a file nor entered, and the
    // dangling link below must be dropped without failing the call.
    fs::create_directory(dir / "box/folder.pdf");
    fs::create_symlink(dir / "box/missing.pdf", dir / "box/dangling.pdf");

    Result<std::vector<InvoiceFileData>> files = load({dir / "box"});
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(names(*files), (std::vector<std::string>{"B.Png", "a.pdf", "c.JPG", "d.jpeg"}));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"image/png", "png-B"}, {"application/pdf", "%PDF-a"}, {"image/jpeg", "jpeg-c"}, {"image/jpeg", ""}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(files->at(i).MimeType, expected[i].first);
        EXPECT_EQ(files->at(i).Size, expected[i].second.size());
        EXPECT_EQ(contentOf(files->at(i)), expected[i].second);
    }

    // JSON form for the page.
    EXPECT_EQ(json(files->at(1)), json({{"name", "a.pdf"}, {"mimeType", "application/pdf"}, {"size", 6},
                                        {"fileId", files->at(1).FileID}, {"format", "pdf"}}));
}

TEST_F(InvoiceFilesTest, EveryReturnedFileIsRecordedUnderAFreshID) {
    writeFile(dir / "in/abc.pdf", "abc");
    writeFile(dir / "in/box/x.png", "");
    // The third path reaches the first file by another spelling. It must yield a row of its own,
    // as paths are not merged even when they lead to the same file.
    Result<std::vector<InvoiceFileData>> files =
        load({dir / "in/abc.pdf", dir / "in/box", dir / "in/../in/abc.pdf"});
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 3u);

    std::set<std::string> ids;
    for (const InvoiceFileData& f : *files) {
        // An id is 32 lower-case hex digits, which the unknown id at the end of this test
        // imitates.
        EXPECT_EQ(f.FileID.size(), 32u);
        EXPECT_EQ(f.FileID.find_first_not_of("0123456789abcdef"), std::string::npos) << f.FileID;
        ids.insert(f.FileID);
    }
    EXPECT_EQ(ids.size(), 3u) << "the same file read twice gets two ids";

    struct Expected {
        std::string name, bytes;
    };
    const std::vector<Expected> expected = {{"abc.pdf", "abc"}, {"x.png", ""}, {"abc.pdf", "abc"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        std::optional<InvoiceFileSource> source = app.client().invoiceFileSource(files->at(i).FileID);
        ASSERT_TRUE(source) << i;
        EXPECT_EQ(source->ID, files->at(i).FileID);
        EXPECT_EQ(source->Name, expected[i].name);
        EXPECT_EQ(source->Size, expected[i].bytes.size());
        ASSERT_TRUE(source->Bytes) << i;
        EXPECT_EQ(*source->Bytes, expected[i].bytes);
    }
    // Each import holds its own bytes, even for the same file: 3 for abc.pdf, 0 for x.png and 3
    // for abc.pdf again make 6.
    EXPECT_EQ(app.client().heldInvoiceBytes(), 6u);
    // An empty id and a well-formed id that was never handed out both find nothing.
    EXPECT_FALSE(app.client().invoiceFileSource(""));
    EXPECT_FALSE(app.client().invoiceFileSource("0123456789abcdef0123456789abcdef"));
}

// The host reads a file once, at import: whatever happens to it on disk afterwards, the page,
// printing and saving get the bytes imported, until the row lets go of them.
TEST_F(InvoiceFilesTest, ReadBackByIDAsImportedUntilReleased) {
    writeFile(dir / "r/same.pdf", "%PDF-same");
    writeFile(dir / "r/changed.pdf", "%PDF-one");
    writeFile(dir / "r/grown.png", "png");
    writeFile(dir / "r/gone.pdf", "%PDF-gone");
    Result<std::vector<InvoiceFileData>> files = load({dir / "r"});
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(names(*files), (std::vector<std::string>{"changed.pdf", "gone.pdf", "grown.png", "same.pdf"}));

    writeFile(dir / "r/changed.pdf", "%PDF-two");  // same size, other bytes
    writeFile(dir / "r/grown.png", "png+");
    fs::remove(dir / "r/gone.pdf");
    // From here the path leads to a device that never ends, so going back to the disk for this row
    // would not return; the two reads below can only be answered from the imported bytes.
    fs::remove(dir / "r/same.pdf");
    fs::create_symlink("/dev/zero", dir / "r/same.pdf");  // a device where the file was
    EXPECT_EQ(contentOf(files->at(0)), "%PDF-one");
    EXPECT_EQ(contentOf(files->at(1)), "%PDF-gone");
    EXPECT_EQ(contentOf(files->at(2)), "png");
    EXPECT_EQ(contentOf(files->at(3)), "%PDF-same");
    EXPECT_EQ(contentOf(files->at(3)), "%PDF-same") << "read as often as asked";
    // The sizes at import count, not those now on disk: 8 + 9 + 3 + 9 = 29. The rewritten
    // grown.png still counts 3, not 4.
    EXPECT_EQ(app.client().heldInvoiceBytes(), 29u);

    // An unknown id and a repeated one are passed over: the total drops once for each released
    // row, 29 - 8 - 9 = 12.
    app.client().ReleaseInvoiceFiles({files->at(0).FileID, files->at(1).FileID, "unknown", files->at(0).FileID});
    EXPECT_EQ(contentOf(files->at(0)), "<文件未导入或已失效>");
    EXPECT_EQ(contentOf(files->at(1)), "<文件未导入或已失效>");
    EXPECT_EQ(contentOf(files->at(2)), "png");
    EXPECT_EQ(app.client().heldInvoiceBytes(), 12u);
    // The last of these is a path. An id is only looked up among the imported rows, so a path
    // given as an id reads nothing.
    for (const char* id : {"", "0123456789abcdef0123456789abcdef", "../r/same.pdf"})
        EXPECT_EQ(contentOf(InvoiceFileData{"x", "", 0, id, "", nullptr}), "<文件未导入或已失效>") << id;
}

// A file over the limit is never read into memory: it gets a row of its own whose reading answers
// why, and the files beside it come in as usual.
TEST_F(InvoiceFilesTest, FileOverTheLimitIsRefusedByNameOnItsRow) {
    writeFile(dir / "big/a.pdf", "%PDF-a");
    writeFile(dir / "big/huge.pdf", "");
    fs::resize_file(dir / "big/huge.pdf", kMaxInvoiceFileBytes + 1);  // sparse: nothing is written
    writeFile(dir / "big/edge.png", "");
    fs::resize_file(dir / "big/edge.png", kMaxInvoiceFileBytes);

    // The same three files come in once through their folder and once by name. Unlike a file that
    // cannot be read, a file over the limit does not fail the call even when named directly.
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{dir / "big"}, {dir / "big/a.pdf", dir / "big/edge.png", dir / "big/huge.pdf"}}) {
        Result<std::vector<InvoiceFileData>> files = load(paths);
        ASSERT_TRUE(files) << files.error().message();
        ASSERT_EQ(names(*files), (std::vector<std::string>{"a.pdf", "edge.png", "huge.pdf"}));
        EXPECT_EQ(files->at(2).Size, kMaxInvoiceFileBytes + 1);
        EXPECT_EQ(contentOf(files->at(0)), "%PDF-a");
        // The limit is inclusive: a file of exactly kMaxInvoiceFileBytes is imported whole, and
        // one byte more is refused.
        EXPECT_EQ(contentOf(files->at(1)).size(), kMaxInvoiceFileBytes);
        EXPECT_EQ(contentOf(files->at(2)), "<文件超过 100 MB，未导入：huge.pdf>");
        // The refused file is still recorded under its id, with no bytes, which is how a later
        // read can name the file and the reason rather than call it unknown.
        std::optional<InvoiceFileSource> refused = app.client().invoiceFileSource(files->at(2).FileID);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->Bytes);
        std::vector<std::string> ids;
        for (const InvoiceFileData& f : *files) ids.push_back(f.FileID);
        // Releasing the rows lets go of the large buffer before the second pass imports it again,
        // and shows that the id of a refused row can be released along with the others.
        app.client().ReleaseInvoiceFiles(ids);
        EXPECT_EQ(app.client().heldInvoiceBytes(), 0u);
    }
}

TEST_F(InvoiceFilesTest, PathsInOrderTrimmedAndFiltered) {
    writeFile(dir / "x/one.PDF", "1");
    writeFile(dir / "x/two.png", "22");
    writeFile(dir / "x/scan.tif", "t");
    writeFile(dir / "x/nodot", "n");

    // Files named directly keep the caller's order and their duplicates, unlike the sorted content
    // of a folder. Blank entries and names without an invoice extension drop out silently, and
    // one.PDF shows that the extension is matched without regard to case.
    Result<std::vector<InvoiceFileData>> files =
        load({"  " + (dir / "x/two.png") + "\t", "", "   ", dir / "x/one.PDF", dir / "x/scan.tif", dir / "x/nodot",
              dir / "x/two.png"});
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(names(*files), (std::vector<std::string>{"two.png", "one.PDF", "two.png"}));
    EXPECT_EQ(contentOf(files->at(1)), "1");

    // The last entry is the ideographic space U+3000, which must be trimmed as blank just like
    // ASCII white space. A list of nothing but blanks is a success with no files.
    Result<std::vector<InvoiceFileData>> blanks = load({"", " ", "\n\t", "\u3000"});
    ASSERT_TRUE(blanks);
    EXPECT_TRUE(blanks->empty());
    // No files must reach the page as an empty array, not as null.
    EXPECT_EQ(json(*blanks), json::array());
}

TEST_F(InvoiceFilesTest, WholeCallFailures) {
    writeFile(dir / "ok/a.pdf", "a");
    const std::string missing = dir / "nowhere/b.pdf";

    // A missing path fails everything, even after a good folder.
    Result<std::vector<InvoiceFileData>> r = load({dir / "ok", missing});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取文件信息失败: " + missing + ": 没有那个文件或目录");

    // A folder that cannot be listed.
    writeFile(dir / "locked/a.pdf", "a");
    fs::permissions(dir / "locked", fs::perms::none);
    {
        // Root passes mode checks, so the call runs under this guard to be refused by the folder's
        // mode. The block ends the guard before the results are examined.
        UnprivilegedFileAccess asUser;
        r = load({dir / "locked"});
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取文件夹内容失败: " + (dir / "locked") + ": 权限不够");
}

TEST_F(InvoiceFilesTest, UnreadableFileIsSkippedInAFolderButFailsAlone) {
    writeFile(dir / "mixed/a.pdf", "a");
    writeFile(dir / "mixed/b.pdf", "b");
    writeFile(dir / "mixed/c.png", "c");
    fs::permissions(dir / "mixed/b.pdf", fs::perms::none);

    // Both results are declared outside the block so that they outlive the guard; the empty lists
    // are placeholders that the calls overwrite.
    Result<std::vector<InvoiceFileData>> inFolder = std::vector<InvoiceFileData>{};
    Result<std::vector<InvoiceFileData>> alone = std::vector<InvoiceFileData>{};
    {
        UnprivilegedFileAccess asUser;
        inFolder = load({dir / "mixed"});
        // Here a.pdf is readable and comes first, yet the whole call must fail: a file the user
        // named is never dropped silently, while the folder import above just leaves b.pdf out.
        alone = load({dir / "mixed/a.pdf", dir / "mixed/b.pdf"});
    }
    ASSERT_TRUE(inFolder) << inFolder.error().message();
    EXPECT_EQ(names(*inFolder), (std::vector<std::string>{"a.pdf", "c.png"}));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "读取文件失败: " + (dir / "mixed/b.pdf") + ": 权限不够");
}

// A Unix socket bound at `path` for the object's lifetime (the name stays behind as a socket file).
class BoundUnixSocket {
public:
    explicit BoundUnixSocket(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for its terminating NUL, hence >= and not >. A long temporary folder
        // is reported here instead of overrunning the array in the copy below, which takes size()
        // + 1 bytes.
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot bind a Unix socket at " + path);
    }
    ~BoundUnixSocket() { ::close(fd_); }
    // The object owns the descriptor; a copy would close the same number a second time.
    BoundUnixSocket(const BoundUnixSocket&) = delete;
    BoundUnixSocket& operator=(const BoundUnixSocket&) = delete;

private:
    int fd_ = -1;
};

// FIFOs, sockets and devices named like invoices: a FIFO's open would wait for a writer and a
// device may never end, so none of them is ever read.
class OddFilesTest : public InvoiceFilesTest {
protected:
    void SetUp() override {
        // The base comes first, since it sets the mask and starts the app. The regular files below
        // are then written before the odd ones, because mkfifo and bind need the box folder to
        // exist already.
        InvoiceFilesTest::SetUp();
        writeFile(dir / "real.pdf", "%PDF-real");
        writeFile(dir / "box/a.pdf", "%PDF-a");
        writeFile(dir / "box/z.png", "png-z");
        makeFifo(dir / "box/fifo.pdf");
        socket = std::make_unique<BoundUnixSocket>(dir / "box/sock.pdf");
        fs::create_symlink("/dev/null", dir / "box/null.pdf");          // a character device
        // The link itself is no FIFO, so the kind of file must be judged after following links.
        fs::create_symlink(dir / "box/fifo.pdf", dir / "box/to-fifo.jpg");
        fs::create_symlink(dir / "real.pdf", dir / "box/link.pdf");     // a link to a regular file is read
        makeFifo(dir / "fifo.pdf");
    }

    // The path is remembered so that loadWithoutHanging can release a call stuck on it. The return
    // type has to stay void, because ASSERT_EQ leaves the function with a plain return.
    void makeFifo(const std::string& path) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
        fifos.push_back(path);
    }

    // The call on a thread of its own, bounded: a hang guard, not a timing assertion. Should the call
    // still wait after 10 s, the test fails and the FIFOs get a writer that comes and goes, which ends
    // any open or read waiting on them, so the test itself always finishes.
    Result<std::vector<InvoiceFileData>> loadWithoutHanging(const std::vector<std::string>& paths) {
        // The async policy is needed: a deferred call would not start until get(), so wait_for
        // would never report it ready. The paths are copied into the lambda for the new thread.
        auto call = std::async(std::launch::async, [this, paths] { return load(paths); });
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "LoadInvoiceFiles has not returned after 10 s: it waits on a FIFO";
            // The loop repeats because a call released from one FIFO may go on to wait at the
            // next.
            while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                for (const std::string& f : fifos) {
                    // With O_NONBLOCK a write-only open of a FIFO fails at once when nobody is
                    // reading, so this rescue cannot hang itself. When a reader waits, the open
                    // succeeds and the close gives it end of file.
                    const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            }
        }
        return call.get();
    }

    std::vector<std::string> fifos;
    std::unique_ptr<BoundUnixSocket> socket;
};

TEST_F(OddFilesTest, InAFolderTheyAreSkipped) {
    // These checks make sure the odd files really are what the test needs; without them a set-up
    // that failed would let the skipping pass for the wrong reason. They follow links, so null.pdf
    // counts as the device behind it.
    ASSERT_TRUE(fs::is_fifo(dir / "box/fifo.pdf"));
    ASSERT_TRUE(fs::is_socket(dir / "box/sock.pdf"));
    ASSERT_TRUE(fs::is_character_file(dir / "box/null.pdf"));

    Result<std::vector<InvoiceFileData>> files = loadWithoutHanging({dir / "box"});
    ASSERT_TRUE(files) << files.error().message();
    // Of the seven entries in the folder three remain; the link to a regular file appears under
    // its own name and, as checked below, with the content of its target.
    EXPECT_EQ(names(*files), (std::vector<std::string>{"a.pdf", "link.pdf", "z.png"}));
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ(contentOf(files->at(1)), "%PDF-real");
}

TEST_F(OddFilesTest, NamedDirectlyTheyAreRefusedByName) {
    // One name for each case: a FIFO outside and inside the folder, a socket, a device behind a
    // link and a FIFO behind a link. The message must give the path that was asked for, not the
    // target of the link.
    for (const std::string name : {"fifo.pdf", "box/fifo.pdf", "box/sock.pdf", "box/null.pdf", "box/to-fifo.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        Result<std::vector<InvoiceFileData>> r = loadWithoutHanging({path});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "读取文件失败: " + path + ": 不是普通文件");
    }
    // Among good files the whole call fails, as for any file named directly that cannot be read.
    Result<std::vector<InvoiceFileData>> mixed = loadWithoutHanging({dir / "box/a.pdf", dir / "fifo.pdf", dir / "box/z.png"});
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message(), "读取文件失败: " + (dir / "fifo.pdf") + ": 不是普通文件");
    // Not named like an invoice: passed over as before, nothing opened.
    makeFifo(dir / "notes.txt");
    Result<std::vector<InvoiceFileData>> other = loadWithoutHanging({dir / "notes.txt", dir / "box/link.pdf"});
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(names(*other), (std::vector<std::string>{"link.pdf"}));
}

TEST_F(InvoiceFilesTest, OpenDialog) {
    writeFile(dir / "p/a.pdf", "a");
    writeFile(dir / "p/b.jpg", "b");
    // The scripted answers are used up in order, one per dialog: a choice, a cancel, then a
    // failure. The choice has b.jpg first to show that the picked order is kept and not sorted.
    shell.answerOpen({dir / "p/b.jpg", dir / "p/a.pdf"});
    shell.answerOpen({});
    shell.failOpen("窗口已关闭");

    Result<std::vector<InvoiceFileData>> picked = app.OpenInvoiceFiles();
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_EQ(names(*picked), (std::vector<std::string>{"b.jpg", "a.pdf"}));

    Result<std::vector<InvoiceFileData>> cancelled = app.OpenInvoiceFiles();
    // A cancelled dialog is a success with no files, so the page has no error to show.
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());

    Result<std::vector<InvoiceFileData>> failed = app.OpenInvoiceFiles();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "打开文件对话框失败: 窗口已关闭");

    const auto dialogs = shell.openDialogs();
    // The dialog that failed is recorded too, which makes three.
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].title, "选择发票文件");
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "发票文件");
    EXPECT_EQ(dialogs[0].filters[0].pattern, "*.pdf;*.ofd;*.png;*.jpg;*.jpeg;*.zip;*.xml");
}

TEST_F(InvoiceFilesTest, SaveFilterFollowsTheKind) {
    struct Case {
        std::string kind;
        std::string filterName;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"pdf", "PDF 文件", "*.pdf"},      {"  PDF \n", "PDF 文件", "*.pdf"}, {"png", "PNG 图片", "*.png"},
        {"Xlsx", "Excel 文件", "*.xlsx"}, {"csv", "所有文件", "*.*"},       {"", "所有文件", "*.*"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("kind '" + cases[i].kind + "'");
        const std::string target = dir / ("out/file" + std::to_string(i));  // used exactly, no extension added
        // The folder is made here because saving does not create missing folders, as the end of
        // SaveOutcomes shows.
        fs::create_directories(dir / "out");
        shell.answerSave(target);
        // The white space around the base64 text must be ignored. The kind is matched trimmed and
        // without regard to case, and an unknown or empty one falls back to the filter for all
        // files instead of failing.
        Result<std::string> saved =
            app.SaveGeneratedFile("  " + base64Encode("bytes " + std::to_string(i)) + "\n", "发票合并.pdf", cases[i].kind, "");
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(*saved, "") << "nothing to record, no notice";
        EXPECT_EQ(readFile(target), "bytes " + std::to_string(i));
        EXPECT_EQ(fileMode(target), 0644u);

        const auto dialog = shell.saveDialogs().back();
        EXPECT_EQ(dialog.title, "保存文件");
        EXPECT_EQ(dialog.defaultName, "发票合并.pdf");
        ASSERT_EQ(dialog.filters.size(), 1u);
        EXPECT_EQ(dialog.filters[0].name, cases[i].filterName);
        EXPECT_EQ(dialog.filters[0].pattern, cases[i].pattern);
    }
}

TEST_F(InvoiceFilesTest, SaveOutcomes) {
    const std::string target = dir / "saved.xlsx";

    // Nothing to save, or not base64: no dialog at all.
    EXPECT_EQ(app.SaveGeneratedFile(" \n ", "a.xlsx", "xlsx", "").error().message(), "缺少待保存的文件内容");
    // In turn: padding missing, padding too short, one digit alone, data after padding, a foreign
    // character, padding in front, and two padded texts joined.
    for (const std::string bad : {"QQ", "QQ=", "Q===", "QQ=A", "QUJD!", "=QUJ", "QUJDRA==QQ=="}) {
        SCOPED_TRACE(bad);
        Result<std::string> e = app.SaveGeneratedFile(bad, "a.xlsx", "xlsx", "");
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().message().find("base64"), std::string::npos) << e.error().message();
    }
    // None of the eight refused calls may have opened a dialog, so the content is checked and
    // decoded before the user is asked for a place.
    EXPECT_TRUE(shell.saveDialogs().empty());

    // Cancelled (an empty or blank answer): success, nothing written.
    shell.answerSave("");
    shell.answerSave("   ");
    EXPECT_TRUE(app.SaveGeneratedFile(base64Encode("x"), "a.xlsx", "xlsx", ""));
    EXPECT_TRUE(app.SaveGeneratedFile(base64Encode("x"), "a.xlsx", "xlsx", ""));
    EXPECT_FALSE(fs::exists(target));

    // Saving over a longer file replaces its content; line breaks inside the base64 are fine.
    writeFile(target, std::string(1000, 'o'));
    // The answered path is trimmed before use; taken literally, it would name a different file.
    shell.answerSave(" " + target + " ");
    ASSERT_TRUE(app.SaveGeneratedFile("SGVsbG8s\r\nIOWPkeelqA==", "a.xlsx", "xlsx", ""));
    EXPECT_EQ(readFile(target), "Hello, 发票");

    shell.failSave("对话框不可用");
    EXPECT_EQ(app.SaveGeneratedFile(base64Encode("x"), "a.xlsx", "xlsx", "").error().message(), "打开保存对话框失败: 对话框不可用");

    // A place that cannot be written: the error names the path and the reason.
    const std::string unwritable = dir / "no-such-folder/a.xlsx";
    shell.answerSave(unwritable);
    EXPECT_EQ(app.SaveGeneratedFile(base64Encode("x"), "a.xlsx", "xlsx", "").error().message(),
              "写入文件失败: " + unwritable + ": 没有那个文件或目录");
}

TEST_F(InvoiceFilesTest, BoundMethodsCarryResultsAndErrorTexts) {
    std::map<std::string, BoundMethod> table;
    // The key is built from m.name before the entry is moved into the value, as a pair constructs
    // its first member first.
    for (BoundMethod& m : boundMethods(app)) table.emplace(m.name, std::move(m));
    using A = ArgType;
    ASSERT_TRUE(table.count("OpenInvoiceFiles") && table.count("LoadInvoiceFiles") &&
                table.count("SaveGeneratedFile") && table.count("SaveMergedPdf") && table.count("PrintMergedPdf"));
    // Names the page must no longer be able to call.
    for (const char* gone : {"AppendGeneratedFilePart", "SaveGeneratedFileParts", "DiscardGeneratedFileParts", "PrintPreviewWindow"})
        EXPECT_FALSE(table.count(gone)) << gone;
    // operator[] would insert an empty entry for a name that is missing, so the ASSERT_TRUE on
    // count() above has to come first.
    EXPECT_TRUE(table["OpenInvoiceFiles"].args.empty());
    EXPECT_EQ(table["LoadInvoiceFiles"].args, (std::vector<A>{A::TextList}));
    EXPECT_EQ(table["SaveGeneratedFile"].args, (std::vector<A>{A::Text, A::Text, A::Text, A::Text}));
    EXPECT_EQ(table["SaveMergedPdf"].args, (std::vector<A>{A::Text, A::Text}));

    writeFile(dir / "b/a.pdf", "a");
    // The outer array is the argument list and the inner one is the single TextList argument,
    // hence the nesting.
    CallOutcome loaded = table["LoadInvoiceFiles"].invoke(json::array({json::array({dir / "b/a.pdf"})}));
    ASSERT_TRUE(loaded.ok);
    // as the page receives it, keys in the record's order
    const std::string id = loaded.value.at(0).at("fileId").get<std::string>();
    // The id differs on each import, so it is taken from the reply and spliced into the expected
    // text. Comparing the dump checks the order of the keys, which comparing json values would
    // not.
    EXPECT_EQ(loaded.value.dump(),
              R"([{"name":"a.pdf","mimeType":"application/pdf","size":1,"fileId":")" + id + R"(","format":"pdf"}])");

    // No answer is scripted here, and the outcome is that of a cancelled dialog: ok, with an empty
    // array.
    CallOutcome cancelled = table["OpenInvoiceFiles"].invoke(json::array());
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(json(cancelled.value), json::array());

    CallOutcome missing = table["LoadInvoiceFiles"].invoke(json::array({json::array({dir / "nope.pdf"})}));
    ASSERT_FALSE(missing.ok);
    // On failure the value is the bare message text, not an object wrapped around it.
    EXPECT_EQ(json(missing.value), json("读取文件信息失败: " + (dir / "nope.pdf") + ": 没有那个文件或目录"));

    CallOutcome saved = table["SaveGeneratedFile"].invoke(json::array({"", "a.pdf", "pdf", ""}));
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(json(saved.value), json("缺少待保存的文件内容"));
    shell.answerSave("");
    saved = table["SaveGeneratedFile"].invoke(json::array({"YQ==", "a.pdf", "pdf", ""}));
    ASSERT_TRUE(saved.ok);
    EXPECT_TRUE(saved.value.is_null()) << "no value on success";
}

}  // namespace
}  // namespace tq::test
