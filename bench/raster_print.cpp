// The raster path alone: a merged PDF drawn onto a PDF printer (600 dpi unless told) the way a device
// printer without PDF gets it: time, CPU and peak memory. Figures only. `bench/run.mjs --printer
// raster` measures the same inside the running app; this one can be profiled (perf record).
//   build/tq-bench-raster-print merged.pdf [dpi] [grey]
#include <sys/resource.h>

#include <QApplication>
#include <QFile>
#include <QPrinter>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "shell/full_page_print.h"

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tq-bench-raster-print merged.pdf [dpi] [grey]\n");
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) return 1;
    const QByteArray pdf = in.readAll();
    const int dpi = argc > 2 ? std::atoi(argv[2]) : 600;
    const bool grey = argc > 3 && QByteArray(argv[3]) == "grey";

    QTemporaryDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("raster.pdf"));
    printer.setResolution(dpi);
    if (grey) printer.setColorMode(QPrinter::GrayScale);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds();
    const tq::Error e = tq::sendPdfPages(pdf, printer);
    if (e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("printed           %.2f s (CPU %.2f s), %.1f MB written, peak RSS %.0f MB\n", since(start),
                cpuSeconds() - cpu, QFile(dir.filePath("raster.pdf")).size() / 1e6, usage.ru_maxrss / 1024.0);
    return 0;
}
