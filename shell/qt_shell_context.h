#pragma once
#include <QObject>
#include <QPointer>
#include <atomic>

#include "app/shell_context.h"
#include "shell/platform.h"

namespace tq {

class HostBridge;
class MainWindow;

// ShellContext over the Qt main window. Callable from any thread: work is carried to the GUI thread
// and waited for there.
class QtShellContext : public ShellContext {
public:
    QtShellContext(MainWindow* window, HostBridge* bridge, ShellOptions& options);

    // Once the event loop has ended, calls from other threads no longer wait for the GUI thread.
    void markClosing() { closing_ = true; }

    void setWindowSize(int64_t width, int64_t height) override;
    void setWindowPosition(int64_t x, int64_t y) override;
    void centreWindow() override;
    Result<std::vector<ScreenInfo>> screens() override;
    void windowSize(int64_t& width, int64_t& height) override;
    void windowPosition(int64_t& x, int64_t& y) override;
    Result<std::vector<std::string>> openFilesDialog(const std::string& title,
                                                     const std::vector<FileFilter>& filters) override;
    Result<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) override;
    Result<bool> printPdf(const std::string& pdf) override;
    void stopPrint() override { printCancelled_ = true; }
    std::optional<GrayImage> renderPdfArea(std::string_view pdf, double scale, double right, double bottom) override;
    void emitEvent(const std::string& name, const nlohmann::json& data) override;
    void quit() override;

private:
    template <typename F>
    bool onGui(F&& f);

    QPointer<MainWindow> window_;
    HostBridge* bridge_;
    ShellOptions& options_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> printCancelled_{false};
};

}  // namespace tq
