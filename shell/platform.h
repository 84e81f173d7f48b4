#pragma once
// The shell's platform seams: what a person answers (dialogs), the printer and the screen list. The
// product uses the real ones; the end-to-end host scripts them.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bound_method.h"
#include "app/shell_context.h"

class QPrinter;
class QWidget;
class QWebEngineView;

namespace tq {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Runs on the GUI thread.
    virtual Result<std::vector<std::string>> openFiles(QWidget* owner, const std::string& title,
                                                       const std::vector<FileFilter>& filters) = 0;
    virtual Result<std::string> saveFile(QWidget* owner, const std::string& title, const std::string& defaultName,
                                         const std::vector<FileFilter>& filters) = 0;
};

// Where a print goes. Only the choice of printer lives here; printing the document at full page is
// the same for every printer (shell/full_page_print.h).
class Printer {
public:
    virtual ~Printer() = default;
    // Runs on the GUI thread. The printer to print on, or nullptr when nothing is to be printed (a
    // cancelled print dialog, reported to the page as success). Page size, orientation and margins
    // are set per page by the printing code.
    virtual Result<std::unique_ptr<QPrinter>> choose(QWidget* owner) = 0;
};

class Screens {
public:
    virtual ~Screens() = default;
    virtual Result<std::vector<ScreenInfo>> list() = 0;
};

struct ShellOptions {
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<Printer> printer;
    std::unique_ptr<Screens> screens;
    // Folder for the web view's own storage (local storage); empty means the user's data folder.
    QString webStoragePath;
    // Applied once after the start-up step (end-to-end scenarios).
    std::optional<std::pair<int, int>> windowSizeAfterStartup;
    // Called on the GUI thread once the application object exists (end-to-end host: quit on SIGTERM).
    std::function<void()> onApplicationCreated;
    // Called on the GUI thread once the main window and its view exist (end-to-end host: drops).
    std::function<void(QWidget* window, QWebEngineView* view)> onWindowCreated;
    // Files to import once the page can take them, as if dropped (the command line); absolute.
    QStringList openPaths;
    // The local socket that keeps one window per user (shell/single_instance.h); empty: every start
    // opens a window of its own (the end-to-end host).
    QString instanceName;
    // Extra objects bound into the page besides App (end-to-end host only).
    std::vector<std::pair<std::string, std::vector<BoundMethod>>> extraObjects;
};

std::unique_ptr<Dialogs> makeNativeDialogs();
std::unique_ptr<Printer> makeNativePrinter();
std::unique_ptr<Screens> makeNativeScreens();

}  // namespace tq
