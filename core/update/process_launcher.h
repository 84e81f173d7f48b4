#pragma once
// core/update: the self-update from the offered package to the hand-off: the download with its digest,
// version and signature checks, the launchers, PowerShell quoting, the update's runtime state. It
// includes core/base and, for the download's transfer, core/service/curl_common.h only.
//
// Starting the update hand-off: a process of its own that waits for this one to end, copies the new
// executable over the old one, starts it and logs the outcome. The real launcher starts it; tests
// script it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tq {

// Everything a launcher needs. The PowerShell program and its seven arguments are always built; a
// platform without PowerShell runs its own script over the same five values instead.
struct UpdateHandOff {
    std::string program;                 // "powershell.exe" (Windows starts it from the system folder)
    std::vector<std::string> arguments;  // the seven arguments, the encoded script last
    std::string source;                  // the verified download
    std::string target;                  // the running executable, absolute
    std::string workDir;                 // the executable's folder
    std::string logFile;                 // update.log in the download's folder
    int64_t processID = 0;               // this process
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the hand-off and returns at once; never waits for it. The error carries only the cause.
    virtual Error launch(const UpdateHandOff& handOff) = 0;
};

// The launcher of this platform: "powershell.exe" by its full path under the system folder on Windows,
// the POSIX sh hand-off elsewhere.
std::unique_ptr<ProcessLauncher> makeSystemProcessLauncher();

#ifndef _WIN32
// The sh hand-off: fixed script text; the five values only ever travel as its positional parameters
// ($1 source, $2 target, $3 working folder, $4 log file, $5 process id).
const std::string& posixHandOffScript();
// The full argument vector: "sh", "-c", the script, a name for $0, then the five values.
std::vector<std::string> posixHandOffCommand(const UpdateHandOff& handOff);
#endif

}  // namespace tq
