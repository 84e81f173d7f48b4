#pragma once
// ZIP archives as the tax platform hands out invoices in bulk: the entries the program reads are
// unpacked in memory (never written out) and named "archive.zip › folder/name".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// Largest number of entries, and most bytes unpacked from one archive; an entry that unpacks to
// more than this many times its packed size is taken for a bomb and the archive is not unpacked.
constexpr size_t kMaxArchiveEntries = 10000;
constexpr uint64_t kMaxArchiveUnpackedBytes = 1ull << 30;
constexpr uint64_t kMaxArchiveRatio = 200;

// What a file over `limit` bytes says on its row: "文件超过 100 MB，未导入：名称".
std::string tooLargeRefusal(const std::string& name, uint64_t limit);

// One entry the caller wanted: its bytes, or why it was not unpacked (Chinese, naming it).
struct ArchiveEntry {
    std::string name;  // "archive.zip › folder/name"
    uint64_t size = 0;
    std::string bytes;
    std::string refusal;
};

// The wanted entries in the archive's order, or the archive's own refusal (damaged, a bomb, too
// many entries, too large unpacked). Names without the UTF-8 flag that are not UTF-8 are read as
// GBK (code page 936), as Windows in China writes them. `wanted` sees the inner path;
// `maxEntryBytes` bounds one entry.
struct ArchiveContents {
    std::vector<ArchiveEntry> entries;
    std::string refusal;
};
ArchiveContents expandArchive(std::string_view bytes, const std::string& archiveName, uint64_t maxEntryBytes,
                              const std::function<bool(const std::string& innerPath)>& wanted);

}  // namespace tq
