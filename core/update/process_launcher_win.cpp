// Windows: "powershell.exe" started by its full path under the system folder
// (<GetSystemDirectoryW>\WindowsPowerShell\v1.0\powershell.exe), never looked up through the program
// search path (which starts with the current folder and the application's own), with the seven
// arguments. None of them holds a blank or a quote (the script travels base64-encoded); the command
// line is joined by windowsCommandLine all the same.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "core/update/process_launcher.h"
#include "core/base/platform.h"
#include "core/update/powershell.h"

namespace tq {

namespace {

// The system folder ("C:\Windows\System32"), as GetSystemDirectoryW reports it, in UTF-8.
Result<std::string> systemFolder() {
    // The first call asks for the size (terminator included); the folder never changes in between.
    const UINT size = GetSystemDirectoryW(nullptr, 0);
    if (size == 0) return Error(windowsErrorText(GetLastError()));
    std::wstring folder(static_cast<size_t>(size), L'\0');
    const UINT length = GetSystemDirectoryW(folder.data(), size);
    if (length == 0) return Error(windowsErrorText(GetLastError()));
    if (length >= size) return Error("系统目录路径过长");
    folder.resize(length);
    return narrowUtf16(folder);
}

class WindowsProcessLauncher : public ProcessLauncher {
public:
    Error launch(const UpdateHandOff& handOff) override {
        Result<std::string> folder = systemFolder();
        if (!folder) return folder.error();
        const std::string program = powerShellProgramPath(*folder);
        if (program.empty()) return Error("找不到系统目录");
        const std::wstring application = widenUtf8(program);
        // CreateProcessW may write into the command line, so it lives in a buffer of its own.
        std::wstring commandLine = widenUtf8(windowsCommandLine(program, handOff.arguments));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // With lpApplicationName given, nothing is searched: exactly this file is started.
        if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi))
            return Error(windowsErrorText(GetLastError()));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Error();
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> makeSystemProcessLauncher() { return std::make_unique<WindowsProcessLauncher>(); }

}  // namespace tq
#endif
