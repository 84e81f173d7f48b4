/*
 * Carries window, dialog and printing requests from whatever thread makes them to the Qt main
 * window. Work that touches widgets goes through onGui, which blocks the caller until the GUI
 * thread has run it, so lambdas may capture the caller's locals by reference. Printing uses the
 * GUI thread only to choose the printer and then runs on the calling thread, sharing an atomic
 * cancel flag with stopPrint. Events go straight to the bridge.
 */
#include "shell/qt_shell_context.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPrinter>
#include <QScreen>
#include <QThread>
#include <optional>

#include "shell/bridge.h"
#include "shell/full_page_print.h"
#include "shell/pdf_area_render.h"
#include "shell/main_window.h"

namespace tq {

QtShellContext::QtShellContext(MainWindow* window, HostBridge* bridge, ShellOptions& options)
    : window_(window), bridge_(bridge), options_(options) {}

// Returns true once `f` has run and false when it was not run, in which case whatever `f` was to
// fill keeps its earlier value. Callers turn false into an Error or leave their defaults.
template <typename F>
bool QtShellContext::onGui(F&& f) {
    if (!window_) return false;
    // A blocking queued call to the current thread would deadlock, so the GUI thread runs the work
    // directly, even while closing.
    if (QThread::currentThread() == window_->thread()) {
        f();
        return true;
    }
    // After the event loop has ended nothing would take the queued call, and the caller would wait
    // forever.
    if (closing_) return false;
    return QMetaObject::invokeMethod(window_.data(), std::forward<F>(f), Qt::BlockingQueuedConnection);
}

void QtShellContext::setWindowSize(int64_t width, int64_t height) {
    onGui([&] { window_->resize(int(width), int(height)); });
}

void QtShellContext::setWindowPosition(int64_t x, int64_t y) {
    onGui([&] { window_->move(int(x), int(y)); });
}

void QtShellContext::centreWindow() {
    onGui([&] {
        QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = screen->availableGeometry();
        const QRect frame = window_->frameGeometry();
        // The frame size counts the title bar and borders. In an available area of 1920 x 1040 at
        // (0, 0), a 1280 x 800 frame goes to (320, 120).
        window_->move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
    });
}

Result<std::vector<ScreenInfo>> QtShellContext::screens() {
    std::optional<Result<std::vector<ScreenInfo>>> out;
    if (!onGui([&] { out = options_.screens->list(); })) return Error("读取屏幕信息失败");
    return std::move(*out);
}

void QtShellContext::windowSize(int64_t& width, int64_t& height) {
    // Zeros are what the caller sees if the window is gone or closing.
    width = height = 0;
    onGui([&] {
        width = window_->width();
        height = window_->height();
    });
}

void QtShellContext::windowPosition(int64_t& x, int64_t& y) {
    x = y = 0;
    onGui([&] {
        x = window_->pos().x();
        y = window_->pos().y();
    });
}

Result<std::vector<std::string>> QtShellContext::openFilesDialog(const std::string& title,
                                                                 const std::vector<FileFilter>& filters) {
    std::optional<Result<std::vector<std::string>>> out;
    if (!onGui([&] { out = options_.dialogs->openFiles(window_.data(), title, filters); }))
        return Error("主窗口不可用");
    return std::move(*out);
}

Result<std::string> QtShellContext::saveFileDialog(const std::string& title, const std::string& defaultName,
                                                   const std::vector<FileFilter>& filters) {
    std::optional<Result<std::string>> out;
    if (!onGui([&] { out = options_.dialogs->saveFile(window_.data(), title, defaultName, filters); }))
        return Error("主窗口不可用");
    return std::move(*out);
}

Result<bool> QtShellContext::printPdf(const std::string& pdf) {
    std::optional<Result<std::unique_ptr<QPrinter>>> chosen;
    if (!onGui([&] { chosen = options_.printer->choose(window_.data()); })) return Error("主窗口不可用");
    // Three layers are unwrapped here: the optional filled by onGui, the Result that may hold an
    // Error, and the printer pointer that may be null.
    if (!*chosen) return chosen->error();
    const std::unique_ptr<QPrinter> printer = std::move(**chosen);
    if (!printer) return false;  // nothing chosen: the dialog was cancelled
    // Printed here, on the calling task's thread: the window keeps answering while a long list prints.
    printCancelled_ = false;
    PrintWatch watch;
    watch.cancelled = [this] { return printCancelled_.load(); };
    watch.progress = [this](int sent, int total) {
        emitEvent("app:print:progress", {{"sent", sent}, {"total", total}});
    };
    if (Error e = printPdfDocument(pdf, *printer, watch)) return e;
    // A cancelled print also ends without an Error, so the flag tells the two apart: true means
    // printed, false means stopped.
    return !printCancelled_.load();
}

std::optional<GrayImage> QtShellContext::renderPdfArea(std::string_view pdf, double scale, double right, double bottom) {
    return renderPdfFirstPageArea(pdf, scale, right, bottom);
}

void QtShellContext::emitEvent(const std::string& name, const nlohmann::json& data) {
    bridge_->emitEvent(name, data);
}

void QtShellContext::quit() {
    // Queued, so the call returns at once from any thread and the quit happens when the event loop
    // reaches it.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace tq
