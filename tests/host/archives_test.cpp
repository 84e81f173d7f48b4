// ZIP archives dropped or picked: each invoice inside becomes an imported file of its own, held by
// the host and named after the archive; odd archives are refused by name, in Chinese, and the rest
// of the drop comes in. Archives are written here with libzip.
#include <zip.h>

#include "app/app.h"
#include "core/invoices/archives.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

struct Entry {
    std::string name;  // raw bytes as stored
    std::string data;
    bool encrypted = false;
};

// An archive as Windows' or a phone's tools write one: names stored as given (UTF-8 ones flagged by
// libzip, others not), deflated.
std::string zipBytes(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(target);
    zip_t* zip = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    for (const Entry& e : entries) {
        zip_source_t* data = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
        const zip_int64_t index = zip_file_add(zip, e.name.c_str(), data, ZIP_FL_ENC_GUESS);
        zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, 9);
        if (e.encrypted) zip_file_set_encryption(zip, index, ZIP_EM_AES_256, "fapiao");
    }
    zip_close(zip);
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    std::string out(static_cast<size_t>(size), '\0');
    zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

class ArchivesTest : public ::testing::Test {
protected:
    void SetUp() override { app.startup(shell); }
    std::vector<std::pair<std::string, std::string>> load(const std::vector<std::string>& paths) {
        Result<std::vector<InvoiceFileData>> files = app.client().LoadInvoiceFiles(paths);
        EXPECT_TRUE(files) << files.error().message();
        std::vector<std::pair<std::string, std::string>> out;
        if (!files) return out;
        for (const InvoiceFileData& f : *files) {
            Result<InvoiceFileContent> read = app.client().ReadInvoiceFile(f.FileID);
            out.emplace_back(f.Name, read ? *read->Bytes : "<" + read.error().message() + ">");
        }
        return out;
    }
    ScopedConfigHome home;
    TempDir dir;
    ScriptedShell shell;
    App app;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST_F(ArchivesTest, EveryInvoiceInsideIsAFileOfItsOwnNamedAfterTheArchive) {
    const std::string gbk = "\xb7\xa2\xc6\xb1";  // "发票" in GBK, stored without the UTF-8 flag
    writeFile(dir / "批量下载.zip", zipBytes({{"2024/三月/a.pdf", "%PDF-a"},
                                           {gbk + "/" + gbk + ".png", "png-b"},
                                           {"notes.txt", "not an invoice"},
                                           {"inner.zip", zipBytes({{"c.pdf", "%PDF-c"}})},
                                           {"2024/", ""},
                                           {"C.JPG", "jpeg-c"}}));
    writeFile(dir / "loose.pdf", "%PDF-loose");
    EXPECT_EQ(load({dir / "批量下载.zip", dir / "loose.pdf"}),
              (Rows{{"批量下载.zip › 2024/三月/a.pdf", "%PDF-a"}, {"批量下载.zip › 发票/发票.png", "png-b"},
                    {"批量下载.zip › C.JPG", "jpeg-c"}, {"loose.pdf", "%PDF-loose"}}));
    // inside a dropped folder too, and never written out anywhere
    fs::create_directory(dir / "box");
    fs::rename(dir / "批量下载.zip", dir / "box/批量下载.zip");
    EXPECT_EQ(load({dir / "box"}).size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "box"), fs::directory_iterator()), 1);
}

// An archive that cannot be unpacked gets one row saying why; its neighbours in the drop come in.
TEST_F(ArchivesTest, OddArchivesAreRefusedByNameAndTheDropGoesOn) {
    const std::string good = zipBytes({{"a.pdf", "%PDF-a"}});
    std::string cut = good.substr(0, good.size() - 30);
    std::string spoiled = good;
    spoiled[40] ^= 0x55;  // inside the deflated data: the checksum does not match
    struct Case {
        std::string file, bytes;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"noise.zip", "PK\x03\x04 nothing a reader could use", {{"noise.zip", "<压缩包已损坏，无法读取：noise.zip>"}}},
        {"cut.zip", cut, {{"cut.zip", "<压缩包已损坏，无法读取：cut.zip>"}}},
        {"spoiled.zip", spoiled, {{"spoiled.zip › a.pdf", "<压缩包中的文件已损坏，无法读取：spoiled.zip › a.pdf>"}}},
        {"bomb.zip", zipBytes({{"a.pdf", std::string(20u << 20, '\0')}}),
         {{"bomb.zip", "<压缩包疑似压缩炸弹（压缩比过高），未解压：bomb.zip>"}}},
        {"locked.zip", zipBytes({{"a.pdf", "%PDF-a", true}, {"b.pdf", "%PDF-b"}}),
         {{"locked.zip › a.pdf", "<文件已加密，无法读取：locked.zip › a.pdf>"}, {"locked.zip › b.pdf", "%PDF-b"}}},
    };
    writeFile(dir / "after.pdf", "%PDF-after");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(dir / c.file, c.bytes);
        Rows want = c.rows;
        want.emplace_back("after.pdf", "%PDF-after");
        EXPECT_EQ(load({dir / c.file, dir / "after.pdf"}), want);
    }
}

TEST(ArchiveLimits, TooManyEntriesOrAnEntryTooLarge) {
    std::vector<Entry> many;
    for (size_t i = 0; i <= kMaxArchiveEntries; ++i) many.push_back({std::to_string(i) + ".txt", ""});
    const auto any = [](const std::string&) { return true; };
    EXPECT_EQ(expandArchive(zipBytes(many), "many.zip", 100, any).refusal, "压缩包内文件过多（超过 10000 个），未解压：many.zip");

    // An entry over the limit of one file gets a row of its own saying so.
    std::vector<Entry> big;
    std::string block(3u << 20, '\0');
    uint32_t seed = 20240105;
    for (char& c : block) c = char((seed = seed * 1103515245 + 12345) >> 24);  // does not pack
    for (int i = 0; i < 3; ++i) big.push_back({std::to_string(i) + ".pdf", block});
    const ArchiveContents within = expandArchive(zipBytes(big), "big.zip", 4u << 20, any);
    EXPECT_EQ(within.refusal, "");
    ASSERT_EQ(within.entries.size(), 3u);
    for (const ArchiveEntry& entry : within.entries) EXPECT_TRUE(entry.bytes == block) << entry.name;
    const ArchiveContents over = expandArchive(zipBytes(big), "big.zip", 2u << 20, any);
    ASSERT_EQ(over.entries.size(), 3u);
    EXPECT_EQ(over.entries[0].refusal, "文件超过 2 MB，未导入：big.zip › 0.pdf");
}

}  // namespace
}  // namespace tq::test
