// The real dialogs, printer and screen list of the desktop.
#include <QFileDialog>
#include <QGuiApplication>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>

#include "shell/platform.h"

namespace tq {

namespace {

// "发票文件" + "*.pdf;*.png" → "发票文件 (*.pdf *.png)"
QString qtFilter(const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const auto& f : filters) {
        QString patterns = QString::fromStdString(f.pattern);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        parts << QString::fromStdString(f.name) + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    // Qt expects ";;" between filters and spaces between the patterns of one filter. Two entries
    // become "A (*.pdf *.png);;B (*.txt)"; an empty list gives an empty string.
    return parts.join(QStringLiteral(";;"));
}

class NativeDialogs : public Dialogs {
public:
    // A cancelled dialog is a success with an empty list, not an Error, so callers check for
    // emptiness.
    Result<std::vector<std::string>> openFiles(QWidget* owner, const std::string& title,
                                               const std::vector<FileFilter>& filters) override {
        const QStringList chosen =
            QFileDialog::getOpenFileNames(owner, QString::fromStdString(title), QString(), qtFilter(filters));
        std::vector<std::string> out;
        for (const QString& p : chosen) out.push_back(p.toStdString());
        return out;
    }
    // A cancelled dialog comes back as a successful empty path.
    Result<std::string> saveFile(QWidget* owner, const std::string& title, const std::string& defaultName,
                                 const std::vector<FileFilter>& filters) override {
        return QFileDialog::getSaveFileName(owner, QString::fromStdString(title), QString::fromStdString(defaultName),
                                            qtFilter(filters))
            .toStdString();
    }
};

class NativePrinter : public Printer {
public:
    Result<std::unique_ptr<QPrinter>> choose(QWidget* owner) override {
        auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        // The dialog keeps a plain pointer to the printer and writes the user's choices into it.
        // Being declared second, it is destroyed first, and handing over the unique_ptr does not
        // move the QPrinter itself.
        QPrintDialog dialog(printer.get(), owner);
        // Wrapped as a successful null pointer, which keeps a cancel apart from an Error.
        if (dialog.exec() != QDialog::Accepted) return std::unique_ptr<QPrinter>();
        return printer;
    }
};

class NativeScreens : public Screens {
public:
    // Sizes are Qt's device-independent pixels, so a scaled display reports fewer than its
    // physical ones. Each screen's position is dropped.
    Result<std::vector<ScreenInfo>> list() override {
        std::vector<ScreenInfo> out;
        const QScreen* primary = QGuiApplication::primaryScreen();
        for (const QScreen* s : QGuiApplication::screens())
            out.push_back({s->geometry().width(), s->geometry().height(), s == primary});
        return out;
    }
};

}  // namespace

// The classes above are local to this file, so these factories are how other code obtains them.
std::unique_ptr<Dialogs> makeNativeDialogs() { return std::make_unique<NativeDialogs>(); }
std::unique_ptr<Printer> makeNativePrinter() { return std::make_unique<NativePrinter>(); }
std::unique_ptr<Screens> makeNativeScreens() { return std::make_unique<NativeScreens>(); }

}  // namespace tq
