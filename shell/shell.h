#pragma once
#include "shell/platform.h"

namespace tq {

class App;

// Runs the desktop shell around `app` until the application ends. Returns an empty Error when it ran;
// otherwise why it could not start.
Error runShell(int& argc, char** argv, App& app, ShellOptions options);

}  // namespace tq
