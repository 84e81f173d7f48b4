// Time and peak memory of a merged PDF of 50 PNG scans (A4 at 300 dpi, 8-bit RGB), one to a sheet.
// The scans are made once into $TMPDIR/tq-bench-png-50 and reused. Figures only, nothing asserted.
//   build/tq-bench-merged-png [out.pdf]   (with a path, the merged PDF is written there)
#include <sys/resource.h>

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "core/base/file_io.h"
#include "core/output/merged_pdf.h"

namespace fs = std::filesystem;

namespace {

constexpr int kScans = 50;
// Scans already on disk are reused, so a change to the size or the drawing shows up once the old
// folder is deleted.
constexpr uint32_t kWidth = 2480, kHeight = 3508;

// An xorshift generator. The state must not be zero, because shifts and XORs of zero give zero
// again for ever.
struct Random {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return uint32_t(state);
    }
};

// One row of a scanned invoice: off-white paper with slight noise, lines of dark glyph-sized blocks
// (each glyph a few strokes), a table frame, and a red seal ring with a star.
void scanRow(uint32_t y, int scan, Random& noise, std::vector<png_byte>& row) {
    // The seal moves down 7 pixels with each scan, from 620 to 963 for scan 49, so the pages
    // differ.
    const int sealX = 1850, sealY = 620 + scan * 7, sealOuter = 230, sealInner = 212;
    const bool textLine = y > 300 && y < 3200 && (y - 300) % 110 < 44;
    // Above row 300 this unsigned subtraction wraps round, but the value is used just where
    // textLine holds, which starts below that row.
    const uint32_t line = (y - 300) / 110;
    for (uint32_t x = 0; x < kWidth; ++x) {
        // One random number serves the whole pixel, each use taking its own bits: the lowest two
        // for grain, bits 9 to 12 for ink, 13 to 20 for the seal's red and green, and the top
        // twelve for dust, which hits about one pixel in 4096.
        const uint32_t r = noise.next();
        const int grain = int(r & 3);  // the paper's grain, the same in every channel
        int red = 248 + grain, green = 247 + grain, blue = 242 + grain;
        if (r >> 20 == 0) red = green = blue = 180;  // dust
        bool ink = false;
        if (textLine && x > 200 && x < 2280) {
            const uint32_t cell = (x - 200) / 48, inCell = (x - 200) % 48, rowIn = (y - 300) % 110;
            // The hash depends on cell, line and scan but not on the pixel, so all rows and
            // columns of one glyph agree on its strokes. Example: x = 300 gives cell 2 and inCell
            // 4.
            const uint32_t glyph = (cell * 2654435761u) ^ (line * 40503u) ^ uint32_t(scan * 977);
            // About one cell in 13 is blank, and every seventh line stops after cell 20, at x =
            // 1208, like a short line of text.
            const bool gap = (glyph % 13) == 0 || (line % 7 == 3 && cell > 20);
            if (!gap && inCell < 40) {
                // Two horizontal and two vertical strokes chosen by the glyph's bits.
                const uint32_t h1 = 4 + glyph % 12, h2 = 24 + (glyph >> 4) % 14;
                // The strokes stay inside the 40-pixel glyph: v2 is at most 22 + 13 = 35 and is 5
                // wide, so it ends at column 39. The second vertical stroke is drawn for odd
                // hashes alone.
                const uint32_t v1 = 4 + (glyph >> 8) % 12, v2 = 22 + (glyph >> 12) % 14;
                ink = (rowIn >= h1 && rowIn < h1 + 5) || (rowIn >= h2 && rowIn < h2 + 5) ||
                      (inCell >= v1 && inCell < v1 + 5) || (inCell >= v2 && inCell < v2 + 5 && (glyph & 1));
            }
        }
        const bool frame = (y >= 280 && y < 3220) && ((x >= 180 && x < 184) || (x >= 2296 && x < 2300) ||
                                                      ((y - 280) % 440 < 3 && x >= 180 && x < 2300));
        if (ink || frame) red = green = blue = 30 + int((r >> 9) & 15);
        const int dx = int(x) - sealX, dy = int(y) - sealY, d2 = dx * dx + dy * dy;
        const bool ring = d2 <= sealOuter * sealOuter && d2 >= sealInner * sealInner;
        // Two crossed diamonds, each reaching just under 140 pixels along one axis and about 46
        // along the other. Being painted after ink and frame, the seal covers them.
        const bool star = std::abs(dx) + std::abs(dy) * 3 < 140 || std::abs(dx) * 3 + std::abs(dy) < 140;
        if (ring || star) red = 205 + int((r >> 13) & 15), green = 40 + int((r >> 17) & 15), blue = 45;
        row[x * 3] = png_byte(red);
        row[x * 3 + 1] = png_byte(green);
        row[x * 3 + 2] = png_byte(blue);
    }
}

bool writeScan(FILE* file, int scan, std::vector<png_byte>& row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here; without this point it would abort the program.
    // png and info are set before setjmp and not changed until they are destroyed, so their values
    // still hold after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Seeding by scan number makes each scan come out the same on every run, yet with noise of its
    // own.
    Random noise{0x9e3779b97f4a7c15ull + uint64_t(scan)};
    for (uint32_t y = 0; y < kHeight; ++y) {
        scanRow(y, scan, noise, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

fs::path scanPath(const fs::path& dir, int scan) {
    char name[32];
    std::snprintf(name, sizeof name, "scan-%02d.png", scan);
    return dir / name;
}

bool makeScans(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<png_byte> row(kWidth * 3);
    for (int scan = 0; scan < kScans; ++scan) {
        const fs::path path = scanPath(dir, scan);
        if (fs::exists(path)) continue;
        // The scan is written under a temporary name and renamed when complete, so an interrupted
        // run leaves no half-written file that the exists check would take for a finished scan.
        const fs::path part = path.string() + ".part";
        FILE* file = std::fopen(part.c_str(), "wb");
        if (!file) return false;
        const bool written = writeScan(file, scan, row);
        // fclose stands first in the condition so that the file is closed even when writing
        // failed; it also reports buffered data that could not be written.
        if (std::fclose(file) != 0 || !written) return false;
        fs::rename(part, path);
        std::fprintf(stderr, "made %s\n", path.c_str());
    }
    return true;
}

double peakRssMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // This is the highest value since the process began and never falls, so the figure after the
    // build includes the loaded scans as well.
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "tq-bench-png-50";
    if (!makeScans(dir)) {
        std::fprintf(stderr, "could not write the scans into %s\n", dir.c_str());
        return 1;
    }

    // The host keeps its own copy of every imported file; the lookup hands those out.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    uint64_t onDisk = 0;
    tq::MergedPlan plan;
    for (int scan = 0; scan < kScans; ++scan) {
        const std::string id = "scan-" + std::to_string(scan);
        tq::Result<std::string> bytes = tq::readWholeFile(scanPath(dir, scan).string());
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
            return 1;
        }
        files[id] = std::make_shared<const std::string>(std::move(*bytes));
        onDisk += files[id]->size();
        tq::MergedSheet sheet;
        // A4 in PDF points: 210 mm / 25.4 * 72 = 595.276. The slot takes the sheet's full size.
        sheet.width = 595.276;
        sheet.height = 841.89;
        tq::MergedSlot slot;
        slot.file = id;
        slot.w = sheet.width;
        slot.h = sheet.height;
        sheet.places.push_back(slot);
        plan.sheets.push_back(std::move(sheet));
    }
    // The lookup refers to files, so the map has to outlive the build. An unknown id gives no
    // source instead of adding an empty entry, as operator[] would.
    const tq::SourceLookup lookup = [&](const std::string& id) -> std::optional<tq::InvoiceFileSource> {
        auto it = files.find(id);
        if (it == files.end()) return std::nullopt;
        tq::InvoiceFileSource source;
        source.ID = id;
        source.Name = id + ".png";
        source.Size = it->second->size();
        source.Bytes = it->second;
        return source;
    };

    std::printf("scans: %d x %u x %u RGB PNG, %.1f MB in all\n", kScans, kWidth, kHeight, onDisk / 1e6);
    std::printf("peak RSS before the build: %.1f MB\n", peakRssMB());
    // Making and loading the scans lies outside the timed stretch, and so does writing the result,
    // which also comes after the last memory figure.
    const auto start = std::chrono::steady_clock::now();
    tq::Result<tq::MergedPdf> merged = tq::buildMergedPdf(plan, lookup);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!merged) {
        std::fprintf(stderr, "buildMergedPdf: %s\n", merged.error().message().c_str());
        return 1;
    }
    std::printf("buildMergedPdf: %.2f s\n", seconds);
    std::printf("output: %.1f MB\n", merged->bytes.size() / 1e6);
    std::printf("peak RSS after the build: %.1f MB\n", peakRssMB());
    if (argc > 1) {
        if (tq::Error e = tq::replaceWholeFile(argv[1], merged->bytes)) {
            std::fprintf(stderr, "%s\n", e.message().c_str());
            return 1;
        }
    }
    return 0;
}
