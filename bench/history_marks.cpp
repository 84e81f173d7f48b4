// The marks of an import against a long history: a history file of 10 000 entries (in a new
// temporary folder), then the latest action of 100 imported invoices looked up, half of them in the
// history (ordinary and 数电 invoices mixed). Three rounds, each with the file opened anew (the
// first lookup of a session, the file's check included) and then looked up again on the open file;
// the medians reported. Figures only, nothing asserted.
//   build/tq-bench-history-marks [entries] [invoices]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/platform.h"
#include "core/history/history.h"

namespace {

std::string number(int i) {
    // Every other invoice is 数电 (20 digits, no code).
    return i % 2 ? "2411" + std::to_string(1000000000000000ull + static_cast<unsigned long long>(i))
                 : std::to_string(10000000 + i);
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int invoices = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    tq::Result<std::string> dir = tq::makePrivateTempFolder("tq-bench-history-");
    if (!dir) return 1;
    const std::string path = *dir + "/history.sqlite3";
    {
        tq::Result<tq::History> h = tq::History::open(path);
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().message().c_str());
            return 1;
        }
        std::vector<tq::HistoryEntry> all;
        for (int i = 0; i < entries; ++i) {
            tq::HistoryEntry e;
            e.at = 1'780'000'000'000 + int64_t{i} * 60'000;
            e.action = i % 3 ? "打印" : "下载PDF";
            e.code = i % 2 ? "" : "011002300111";
            e.number = number(i);
            e.invoiceType = i % 2 ? "32" : "10";
            e.date = "20261103";
            e.amount = "100.00";
            e.sellerName = "北京某某科技有限公司";
            e.fileName = "发票" + std::to_string(i) + ".pdf";
            e.fileSha256 = std::string(64, 'a');
            all.push_back(std::move(e));
        }
        if (tq::Error e = h->record(all)) {
            std::fprintf(stderr, "%s\n", e.message().c_str());
            return 1;
        }
    }
    // Half found (spread over the history), half never seen.
    std::vector<tq::HistoryKey> keys;
    for (int i = 0; i < invoices; ++i) {
        const int n = i % 2 ? (i * 97) % entries : entries + i;
        keys.push_back({n % 2 ? "" : "011002300111", number(n)});
    }

    std::vector<double> cold, warm;
    size_t found = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        tq::Result<tq::History> h = tq::History::open(path);
        if (!h) return 1;
        tq::Result<std::vector<std::optional<tq::HistoryEntry>>> marks = h->latest(keys);
        cold.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        marks = h->latest(keys);
        warm.push_back(msSince(start));
        if (!marks) return 1;
        found = static_cast<size_t>(std::count_if(marks->begin(), marks->end(), [](const auto& m) { return m.has_value(); }));
    }
    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    std::printf("history marks: %d invoices against %d entries (%zu found): %.2f ms with the file opened, "
                "%.2f ms on the open file (median of 3)\n",
                invoices, entries, found, cold[1], warm[1]);
    std::error_code ec;
    std::filesystem::remove_all(tq::fsPath(*dir), ec);
    return 0;
}
