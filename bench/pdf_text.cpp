// Milliseconds per invoice of the host's reading of a PDF's first page text (qpdf), each file read
// N times in a row, three rounds, the median round reported. Figures only, nothing asserted.
// With --json the items themselves are written instead, one JSON object by file path (null where
// the page would read the text itself), for comparing them with the page's own reading.
//   build/tq-bench-pdf-text [N] file.pdf...
//   build/tq-bench-pdf-text --json file.pdf...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/invoices/pdf_text.h"

int main(int argc, char** argv) {
    const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    int first = 1;
    int count = 100;
    if (json) {
        first = 2;
    } else if (argc > 1 && std::atoi(argv[1]) > 0) {
        count = std::atoi(argv[1]);
        first = 2;
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = first; i < argc; ++i) {
        tq::Result<std::string> bytes = tq::readWholeFile(argv[i]);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        files.emplace_back(argv[i], std::move(*bytes));
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: tq-bench-pdf-text [N | --json] file.pdf...\n");
        return 2;
    }
    if (json) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [path, bytes] : files) {
            std::optional<std::vector<tq::TextItem>> items = tq::readFirstPageText(bytes);
            nlohmann::json list = nullptr;
            if (items) {
                list = nlohmann::json::array();
                for (const tq::TextItem& item : *items) list.push_back({item.text, item.x, item.y, item.width, item.size});
            }
            out[path] = std::move(list);
        }
        std::printf("%s\n", out.dump().c_str());
        return 0;
    }
    for (const auto& [path, bytes] : files) {
        std::vector<double> rounds;
        size_t items = 0;
        bool read = false;
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                std::optional<std::vector<tq::TextItem>> text = tq::readFirstPageText(bytes);
                read = text.has_value();
                items = text ? text->size() : 0;
            }
            rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count);
        }
        std::sort(rounds.begin(), rounds.end());
        std::printf("%s: %.2f ms per reading (median of 3 rounds of %d), %s\n", path.c_str(), rounds[1], count,
                    read ? (std::to_string(items) + " items").c_str() : "left to the page");
    }
    return 0;
}
