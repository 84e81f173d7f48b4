// Unpacking ZIP archives in memory with libzip: the central directory is looked at first (entry
// count, sizes, packing ratios), so that a bomb or an oversized archive is refused before anything
// is unpacked; then each wanted entry is read, no more than it says it holds.
#include "core/invoices/archives.h"

#include <algorithm>
#include <memory>

#include <zip.h>

#include "core/base/platform.h"
#include "core/base/text_util.h"

namespace tq {

namespace {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's name as UTF-8. libzip reads a name without the UTF-8 flag as CP437 when asked to
// follow the format strictly, so a name that reads the same both ways is UTF-8 (or plain ASCII).
// Archives made by Windows in China carry GBK names without the flag; some tools write UTF-8
// without it, which GBK would spoil.
std::string entryName(zip_t* zip, zip_uint64_t index) {
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (!raw) return {};
    const std::string name(raw);
    const char* strict = zip_get_name(zip, index, ZIP_FL_ENC_STRICT);
    if ((strict && name == strict) || textutil::isValidUtf8(name)) return name;
    if (std::optional<std::string> gbk = gbkToUtf8(name)) return *gbk;
    return strict ? std::string(strict) : name;
}

}  // namespace

std::string tooLargeRefusal(const std::string& name, uint64_t limit) {
    return "文件超过 " + textutil::byteSizeText(limit) + "，未导入：" + name;
}

ArchiveContents expandArchive(std::string_view bytes, const std::string& archiveName, uint64_t maxEntryBytes,
                              const std::function<bool(const std::string& innerPath)>& wanted) {
    ArchiveContents out;
    const std::string damaged = "压缩包已损坏，无法读取：" + archiveName;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        out.refusal = damaged;
        return out;
    }
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);
        out.refusal = damaged;
        return out;
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) {
        out.refusal = damaged;
        return out;
    }
    if (static_cast<uint64_t>(count) > kMaxArchiveEntries) {
        out.refusal = "压缩包内文件过多（超过 " + std::to_string(kMaxArchiveEntries) + " 个），未解压：" + archiveName;
        return out;
    }

    // The central directory alone decides whether anything is unpacked.
    struct Wanted {
        zip_uint64_t index;
        std::string inner;
        zip_stat_t stat;
    };
    std::vector<Wanted> chosen;
    uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
            out.refusal = damaged;
            return out;
        }
        const std::string inner = entryName(zip.get(), i);
        if (inner.empty() || inner.back() == '/' || !wanted(inner)) continue;
        if (st.size > (1u << 20) && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxArchiveRatio) {
            out.refusal = "压缩包疑似压缩炸弹（压缩比过高），未解压：" + archiveName;
            return out;
        }
        total += std::min<uint64_t>(st.size, maxEntryBytes + 1);
        if (total > kMaxArchiveUnpackedBytes) {
            out.refusal = "压缩包解压后超过 " + textutil::byteSizeText(kMaxArchiveUnpackedBytes) + "，未解压：" + archiveName;
            return out;
        }
        chosen.push_back({i, inner, st});
    }

    for (const Wanted& w : chosen) {
        ArchiveEntry entry{archiveName + " › " + w.inner, w.stat.size, {}, {}};
        if ((w.stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && w.stat.encryption_method != ZIP_EM_NONE) {
            entry.refusal = "文件已加密，无法读取：" + entry.name;
        } else if (w.stat.size > maxEntryBytes) {
            entry.refusal = tooLargeRefusal(entry.name, maxEntryBytes);
        } else {
            std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), w.index, 0));
            // One byte more than the directory says: an entry that holds more is damaged, and is
            // never read past that.
            std::string data(static_cast<size_t>(w.stat.size) + 1, '\0');
            zip_int64_t got = 0;
            while (file && got < static_cast<zip_int64_t>(data.size())) {
                const zip_int64_t n = zip_fread(file.get(), data.data() + got, data.size() - static_cast<size_t>(got));
                if (n <= 0) {
                    if (n < 0) got = -1;
                    break;
                }
                got += n;
            }
            if (!file || got != static_cast<zip_int64_t>(w.stat.size)) {
                entry.refusal = "压缩包中的文件已损坏，无法读取：" + entry.name;
            } else {
                data.resize(static_cast<size_t>(got));
                entry.bytes = std::move(data);
            }
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tq
