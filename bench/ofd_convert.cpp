// Milliseconds per invoice of OFD → PDF: one OFD converted N times in a row, three rounds, the median
// round reported. Figures only, nothing asserted. With an output path, the last PDF is written there.
//   build/tq-bench-ofd-convert [file.ofd] [N] [out.pdf]
// Default file: the generator's realistic invoice (tests/fixtures/out/ofd/invoice.ofd).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/file_io.h"
#include "core/invoices/ofd.h"

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : std::string(TQ_SOURCE_DIR) + "/tests/fixtures/out/ofd/invoice.ofd";
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    tq::Result<std::string> bytes = tq::readWholeFile(path);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s (run node tests/fixtures/generate.mjs first)\n", path.c_str());
        return 1;
    }
    std::vector<double> rounds;
    std::string pdf;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            tq::Result<tq::OfdConversion> converted = tq::convertOfdToPdf(*bytes);
            if (!converted) {
                std::fprintf(stderr, "%s\n", converted.error().message().c_str());
                return 1;
            }
            pdf = std::move(converted->pdf);
        }
        rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("OFD → PDF: %.2f ms per invoice (median of 3 rounds of %d; %zu KB OFD → %zu KB PDF)\n", rounds[1], count,
                bytes->size() / 1024, pdf.size() / 1024);
    if (argc > 3) std::ofstream(argv[3], std::ios::binary) << pdf;
    return 0;
}
