// The end-to-end host: the real shell and App with scripted dialogs, printer and screens, driven by a
// scenario file. Never installed; the product's entry takes no arguments.
//
//   tq-e2e-host --scenario FILE
//
// Scenario keys (all optional):
//   serviceUrl      base address of the service
//   configDir       used as the user's configuration folder (files land in configDir/tq_auth/)
//   devtoolsPort    remote debugging on 127.0.0.1:PORT
//   instance        answered by TestHost.Instance(): tells the test it reached this process's page
//   screens         [{width, height, primary}]
//   openDialog      answers in order, each a list of absolute paths ([] = cancelled)
//   saveDialog      answers in order, each a path ("" = cancelled)
//   printToPdf      print without a dialog into this file
//   printQueue      print without a dialog to this CUPS destination
//   printSettings   what the dialog would have set for printQueue: {copies, collate, duplex
//                   ("long"|"short"), grey, pages: [[from, to], ...]}, or a list of them, one for
//                   each print in turn (the last one for every print after)
//   windowSize      [w, h] applied after the start-up step
// TestHost.Answer(JSON) replaces any of openDialog, saveDialog, printToPdf and printSettings from then
// on, so that a test sets up the answers it needs whatever ran before it.
//   recordFile      every dialog and print request is appended here as one JSON line
#include <set>
#include <stdexcept>
#include <condition_variable>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QSocketNotifier>
#include <csignal>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPageRanges>
#include <QPrinter>
#include <QThread>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/full_page_print.h"
#include "shell/shell.h"

using nlohmann::json;

namespace {

class Recorder {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}
    void add(const json& entry) {
        if (path_.empty()) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::ofstream out(path_, std::ios::app);
        out << entry.dump() << "\n";
    }

private:
    std::string path_;
    std::mutex mu_;
};

json filtersJson(const std::vector<tq::FileFilter>& filters) {
    json out = json::array();
    for (const auto& f : filters) out.push_back({{"name", f.name}, {"pattern", f.pattern}});
    return out;
}

class ScriptedDialogs : public tq::Dialogs {
public:
    ScriptedDialogs(const json& scenario, Recorder& rec) : rec_(rec) {
        answer(scenario);
    }
    void answer(const json& answers) {
        std::lock_guard lock(mu_);
        if (answers.contains("openDialog")) {
            open_.clear();
            for (const auto& a : answers["openDialog"]) {
                std::vector<std::string> paths;
                for (const auto& p : a) paths.push_back(p.get<std::string>());
                open_.push_back(paths);
            }
        }
        if (answers.contains("saveDialog")) {
            save_.clear();
            for (const auto& a : answers["saveDialog"]) save_.push_back(a.get<std::string>());
        }
    }
    tq::Result<std::vector<std::string>> openFiles(QWidget*, const std::string& title,
                                                   const std::vector<tq::FileFilter>& filters) override {
        std::vector<std::string> answer;
        std::lock_guard lock(mu_);
        if (!open_.empty()) {
            answer = open_.front();
            open_.pop_front();
        }
        rec_.add({{"kind", "open"}, {"title", title}, {"filters", filtersJson(filters)}, {"answer", answer}});
        return answer;
    }
    tq::Result<std::string> saveFile(QWidget*, const std::string& title, const std::string& defaultName,
                                     const std::vector<tq::FileFilter>& filters) override {
        std::string answer;
        std::lock_guard lock(mu_);
        if (!save_.empty()) {
            answer = save_.front();
            save_.pop_front();
        }
        rec_.add({{"kind", "save"},
                  {"title", title},
                  {"defaultName", defaultName},
                  {"filters", filtersJson(filters)},
                  {"answer", answer}});
        return answer;
    }

private:
    Recorder& rec_;
    std::mutex mu_;
    std::deque<std::vector<std::string>> open_;
    std::deque<std::string> save_;
};

// Prints into a PDF file instead of onto a device, as a print dialog's print-to-file does (a PDF
// printer at 300 dpi), or to a CUPS destination with the settings the dialog would have made. No
// file and no queue in the scenario behave like a cancelled print dialog.
class ScriptedPrinter : public tq::Printer {
public:
    ScriptedPrinter(const json& scenario, Recorder& rec)
        : path_(scenario.value("printToPdf", std::string())),
          queue_(scenario.value("printQueue", std::string())),
          settings_(scenario.value("printSettings", json::object())),
          rec_(rec) {}
    void answer(const json& answers) {
        std::lock_guard lock(mu_);
        if (answers.contains("printToPdf")) path_ = answers["printToPdf"].get<std::string>();
        if (answers.contains("printSettings")) {
            settings_ = answers["printSettings"];
            prints_ = 0;
        }
    }
    tq::Result<std::unique_ptr<QPrinter>> choose(QWidget*) override {
        std::lock_guard lock(mu_);
        rec_.add({{"kind", "print"}, {"file", path_}, {"queue", queue_}});
        if (path_.empty() && queue_.empty()) return std::unique_ptr<QPrinter>();
        auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        if (!queue_.empty()) {
            json settings = settings_;
            if (settings_.is_array()) settings = settings_.empty() ? json::object() : settings_[std::min(prints_++, settings_.size() - 1)];
            printer->setPrinterName(QString::fromStdString(queue_));
            printer->setCopyCount(settings.value("copies", 1));
            printer->setCollateCopies(settings.value("collate", true));
            const std::string duplex = settings.value("duplex", std::string());
            printer->setDuplex(duplex == "long"    ? QPrinter::DuplexLongSide
                               : duplex == "short" ? QPrinter::DuplexShortSide
                                                   : QPrinter::DuplexNone);
            printer->setColorMode(settings.value("grey", false) ? QPrinter::GrayScale : QPrinter::Color);
            QPageRanges ranges;
            for (const auto& r : settings.value("pages", json::array())) ranges.addRange(r[0].get<int>(), r[1].get<int>());
            printer->setPageRanges(ranges);
            return printer;
        }
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setOutputFileName(QString::fromStdString(path_));
        printer->setResolution(300);
        return printer;
    }

private:
    std::string path_;
    std::string queue_;
    json settings_;
    size_t prints_ = 0;
    Recorder& rec_;
    std::mutex mu_;
};

ScriptedDialogs* scriptedDialogs = nullptr;
ScriptedPrinter* scriptedPrinter = nullptr;

class ScriptedScreens : public tq::Screens {
public:
    explicit ScriptedScreens(std::vector<tq::ScreenInfo> screens) : screens_(std::move(screens)) {}
    tq::Result<std::vector<tq::ScreenInfo>> list() override { return screens_; }

private:
    std::vector<tq::ScreenInfo> screens_;
};

QPointer<QWebEngineView> mainView;

// Drags files over the view the way the desktop does. "enter" sends enter and move, "leave" ends the
// drag outside the window, "drop" sends enter, move and the drop, all at the window's centre.
tq::CallOutcome simulateDrag(const json& paths, const std::string& phase) {
    bool delivered = false;
    QMetaObject::invokeMethod(qApp, [&] {
        if (!mainView || !mainView->focusProxy()) return;
        QWidget* target = mainView->focusProxy();
        static QMimeData* mime = nullptr;
        if (phase != "leave") {
            delete mime;
            mime = new QMimeData;
            QList<QUrl> urls;
            for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.get<std::string>()));
            mime->setUrls(urls);
        }
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        if (phase == "enter" || phase == "drop") {
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QDragMoveEvent move(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &move);
        }
        if (phase == "drop") {
            QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &drop);
        } else if (phase == "leave") {
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(target, &leave);
        }
        delivered = true;
    }, Qt::BlockingQueuedConnection);
    return delivered ? tq::CallOutcome::success() : tq::CallOutcome::failure("主窗口不可用");
}

// Named gates for "Hold" and "Release": a held call answers only once the test lets it go, so an
// order of answers never rests on how fast the machine is.
struct Gates {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> open;
};
Gates& gates() {
    static Gates g;
    return g;
}

// A second bound object used only here, to exercise the calling convention itself.
std::vector<tq::BoundMethod> testHostMethods(const std::string& instance) {
    using tq::ArgType;
    using tq::CallOutcome;
    std::vector<tq::BoundMethod> m;
    m.push_back({"Instance", {}, [instance](const json&) { return CallOutcome::success(instance); }});
    m.push_back({"Echo", {ArgType::Text}, [](const json& a) { return CallOutcome::success(a[0]); }});
    m.push_back({"EchoList", {ArgType::TextList}, [](const json& a) { return CallOutcome::success(a[0]); }});
    m.push_back({"Fail", {ArgType::Text}, [](const json& a) { return CallOutcome::failure(a[0].get<std::string>()); }});
    // A method that throws with the library's English words: the page must get Chinese only.
    m.push_back({"Throw", {}, [](const json&) -> CallOutcome { throw std::runtime_error("vector::_M_range_check: __n"); }});
    m.push_back({"Nothing", {}, [](const json&) { return CallOutcome::success(); }});
    m.push_back({"Record", {}, [](const json&) { return CallOutcome::success(json{{"a", 1}, {"b", {"x", "y"}}}); }});
    // Sleeps for the given milliseconds, then answers with them: overlapping calls finish in their own time.
    m.push_back({"Sleep", {ArgType::Text}, [](const json& a) {
                     const int ms = std::atoi(a[0].get<std::string>().c_str());
                     std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                     return CallOutcome::success(a[0]);
                 }});
    // Answers with the name once "Release" opened its gate (at most after a minute, as a failure).
    m.push_back({"Hold", {ArgType::Text}, [](const json& a) {
                     const std::string name = a[0].get<std::string>();
                     Gates& g = gates();
                     std::unique_lock lock(g.mu);
                     if (!g.cv.wait_for(lock, std::chrono::seconds(60), [&] { return g.open.count(name) > 0; })) {
                         return CallOutcome::failure("held too long: " + name);
                     }
                     return CallOutcome::success(a[0]);
                 }});
    m.push_back({"Release", {ArgType::Text}, [](const json& a) {
                     Gates& g = gates();
                     {
                         std::lock_guard lock(g.mu);
                         g.open.insert(a[0].get<std::string>());
                     }
                     g.cv.notify_all();
                     return CallOutcome::success();
                 }});
    m.push_back({"DragFiles", {ArgType::TextList, ArgType::Text},
                 [](const json& a) { return simulateDrag(a[0], a[1].get<std::string>()); }});
    // Draws the PDF at `source` onto a PDF printer writing `target`, as a device printer gets it: the
    // raster path of printing, which print-to-file does not take. Options (JSON): dpi (300), grey,
    // cancelAfter (pages sent before the print is cancelled). Answers the progress it was told.
    m.push_back({"RasterPrint", {ArgType::Text, ArgType::Text, ArgType::Text}, [](const json& a) {
                     QFile in(QString::fromStdString(a[0].get<std::string>()));
                     if (!in.open(QIODevice::ReadOnly)) return CallOutcome::failure("cannot read the source");
                     const json options = json::parse(a[2].get<std::string>(), nullptr, false);
                     QPrinter printer(QPrinter::HighResolution);
                     printer.setOutputFormat(QPrinter::PdfFormat);
                     printer.setOutputFileName(QString::fromStdString(a[1].get<std::string>()));
                     printer.setResolution(options.value("dpi", 300));
                     if (options.value("grey", false)) printer.setColorMode(QPrinter::GrayScale);
                     const int cancelAfter = options.value("cancelAfter", -1);
                     json progress = json::array();
                     int sentSoFar = 0;
                     tq::PrintWatch watch;
                     watch.cancelled = [&] { return cancelAfter >= 0 && sentSoFar >= cancelAfter; };
                     watch.progress = [&](int sent, int total) {
                         sentSoFar = sent;
                         progress.push_back({sent, total});
                     };
                     tq::Error e = tq::sendPdfPages(in.readAll(), printer, watch);
                     return e ? CallOutcome::failure(e.message()) : CallOutcome::success(progress);
                 }});
    m.push_back({"Answer", {ArgType::Text}, [](const json& a) {
                     const json answers = json::parse(a[0].get<std::string>(), nullptr, false);
                     if (!answers.is_object()) return CallOutcome::failure("answers are not a JSON object");
                     scriptedDialogs->answer(answers);
                     scriptedPrinter->answer(answers);
                     return CallOutcome::success();
                 }});
    m.push_back({"Script", {}, [](const json&) {
                     return CallOutcome::success("</script><script>window.__injected=1</script>\"');window.__injected=2;//");
                 }});
    return m;
}

int quitPipe[2] = {-1, -1};

// SIGTERM ends the host through the normal shutdown, so tests can check what a closing window saves.
void installQuitOnTerm() {
    if (pipe(quitPipe) != 0) return;
    std::signal(SIGTERM, [](int) {
        const char c = 'q';
        (void)!write(quitPipe[1], &c, 1);
    });
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] { QCoreApplication::quit(); });
}

json readScenario(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read scenario %s\n", path.c_str());
        std::exit(2);
    }
    json scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object()) {
        std::fprintf(stderr, "scenario %s is not a JSON object\n", path.c_str());
        std::exit(2);
    }
    return scenario;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--scenario") scenarioPath = argv[i + 1];
    if (scenarioPath.empty()) {
        std::fprintf(stderr, "usage: tq-e2e-host --scenario FILE\n");
        return 2;
    }
    const json scenario = readScenario(scenarioPath);

    const std::string configDir = scenario.value("configDir", std::string());
    if (!configDir.empty()) setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
    if (scenario.contains("devtoolsPort"))
        setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(scenario["devtoolsPort"].get<int>())).c_str(), 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    static Recorder recorder(scenario.value("recordFile", std::string()));

    tq::ShellOptions options;
    auto dialogs = std::make_unique<ScriptedDialogs>(scenario, recorder);
    auto printer = std::make_unique<ScriptedPrinter>(scenario, recorder);
    scriptedDialogs = dialogs.get();
    scriptedPrinter = printer.get();
    options.dialogs = std::move(dialogs);
    options.printer = std::move(printer);
    std::vector<tq::ScreenInfo> screens;
    for (const auto& s : scenario.value("screens", json::array({{{"width", 1920}, {"height", 1080}, {"primary", true}}})))
        screens.push_back({s.value("width", int64_t(0)), s.value("height", int64_t(0)), s.value("primary", false)});
    options.screens = std::make_unique<ScriptedScreens>(screens);
    if (!configDir.empty()) options.webStoragePath = QString::fromStdString(configDir + "/webview");
    if (scenario.contains("windowSize") && scenario["windowSize"].is_array() && scenario["windowSize"].size() == 2)
        options.windowSizeAfterStartup = std::make_pair(scenario["windowSize"][0].get<int>(), scenario["windowSize"][1].get<int>());
    options.onApplicationCreated = installQuitOnTerm;
    options.onWindowCreated = [](QWidget*, QWebEngineView* view) { mainView = view; };
    options.extraObjects.emplace_back("TestHost", testHostMethods(scenario.value("instance", std::string())));

    tq::App app;
    if (scenario.contains("serviceUrl")) app.overrideServiceURL(scenario["serviceUrl"].get<std::string>());
    tq::Error err = tq::runShell(argc, argv, app, std::move(options));
    if (err) std::fprintf(stderr, "应用启动失败: %s\n", err.message().c_str());
    return 0;
}
