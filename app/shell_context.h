#pragma once
// What the host needs from the desktop shell. The Qt shell implements it for the real window; tests
// and the end-to-end host script the parts a person would otherwise answer (dialogs, printer, screens).
// Every operation may be called from any thread; implementations marshal to the GUI thread themselves.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/gray_image.h"

namespace tq {

struct ScreenInfo {
    int64_t width = 0;   // logical pixels
    int64_t height = 0;  // logical pixels
    bool primary = false;
};

struct FileFilter {
    std::string name;     // "发票文件"
    std::string pattern;  // "*.pdf;*.png;*.jpg;*.jpeg"
};

class ShellContext {
public:
    virtual ~ShellContext() = default;

    virtual void setWindowSize(int64_t width, int64_t height) = 0;
    virtual void setWindowPosition(int64_t x, int64_t y) = 0;
    virtual void centreWindow() = 0;
    virtual Result<std::vector<ScreenInfo>> screens() = 0;
    virtual void windowSize(int64_t& width, int64_t& height) = 0;
    virtual void windowPosition(int64_t& x, int64_t& y) = 0;

    // Multiple-selection open dialog owned by the main window; a cancel yields an empty list.
    virtual Result<std::vector<std::string>> openFilesDialog(const std::string& title,
                                                             const std::vector<FileFilter>& filters) = 0;
    // Save dialog owned by the main window; a cancel yields an empty path.
    virtual Result<std::string> saveFileDialog(const std::string& title, const std::string& defaultName,
                                               const std::vector<FileFilter>& filters) = 0;
    // Prints a PDF document, every page on a whole sheet of paper in its own orientation (the native
    // print dialog first, where there is one). True once the document went to the printer; a
    // cancelled dialog or a stopped print is false, no error.
    // While it prints, "app:print:progress" events tell the page how far it got ({sent, total}:
    // pages sent of all, or 0 of 0 while a print service takes the document whole).
    virtual Result<bool> printPdf(const std::string& pdf) = 0;
    // Stops the print under way: its job is aborted and nothing of it prints; printPdf then returns
    // false without an error. No print under way: nothing happens.
    virtual void stopPrint() = 0;

    // Draws part of a PDF's first page as grey pixels for reading its QR code (see PdfAreaRenderer).
    virtual std::optional<GrayImage> renderPdfArea(std::string_view pdf, double scale, double right, double bottom) = 0;

    // Named host event to every page subscriber.
    virtual void emitEvent(const std::string& name, const nlohmann::json& data) = 0;
    // Ends the application through the normal shutdown.
    virtual void quit() = 0;
};

}  // namespace tq
