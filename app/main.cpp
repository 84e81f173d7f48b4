// Process entry: the command line (files to import, --version, --help), then the real platform.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QStringList>

#include "app/app.h"
#include "build_config.h"
#include "core/base/platform.h"
#include "core/instance/instance.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// The arguments after the program's name, UTF-8 (on Windows from the UTF-16 command line: argv is
// in the ANSI code page there and loses Chinese file names).
std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) args.push_back(tq::narrowUtf16(wide[i]));
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const std::string cwd = tq::utf8Path(std::filesystem::current_path(ec));
    const tq::instance::CommandLine line = tq::instance::parseCommandLine(programArguments(argc, argv), cwd);
    switch (line.action) {
        case tq::instance::Action::Version:
            std::fputs(tq::instance::versionText(tq::build::kAppVersion).c_str(), stdout);
            return 0;
        case tq::instance::Action::Help:
            std::fputs(tq::instance::helpText(tq::build::kAppVersion).c_str(), stdout);
            return 0;
        case tq::instance::Action::Invalid:
            std::fprintf(stderr, "%s\n运行 tq-invoice --help 查看用法。\n", line.error.c_str());
            return 2;
        case tq::instance::Action::Open:
            break;
    }

    tq::ShellOptions options;
    for (const std::string& path : line.paths) options.openPaths << QString::fromStdString(path);
    options.instanceName = tq::userInstanceName();
    // Qt takes its own options (-platform, …) from argv; the file names stay there and are ignored by it.
    tq::App app;
    tq::Error err = tq::runShell(argc, argv, app, std::move(options));
    if (err) {
        std::fprintf(stderr, "应用启动失败: %s\n", err.message().c_str());
        return 1;
    }
    return 0;
}
