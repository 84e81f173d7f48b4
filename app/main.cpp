// Process entry: no arguments, the real platform.
#include <cstdio>

#include "app/app.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    tq::App app;
    tq::Error err = tq::runShell(argc, argv, app, tq::ShellOptions{});
    if (err) std::fprintf(stderr, "应用启动失败: %s\n", err.message().c_str());
    return 0;
}
