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

#include "app/process_launcher.h"
#include "clientlib/auth/powershell.h"

namespace tq {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string lastErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (buf) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
        out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
        WideCharToMultiByte(CP_UTF8, 0, buf, -1, out.data(), n, nullptr, nullptr);
        LocalFree(buf);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "错误代码 " + std::to_string(code) : out;
}

// The system folder ("C:\Windows\System32"), as GetSystemDirectoryW reports it, in UTF-8.
Result<std::string> systemFolder() {
    // The first call asks for the size (terminator included); the folder never changes in between.
    const UINT size = GetSystemDirectoryW(nullptr, 0);
    if (size == 0) return Error(lastErrorText(GetLastError()));
    std::wstring folder(static_cast<size_t>(size), L'\0');
    const UINT length = GetSystemDirectoryW(folder.data(), size);
    if (length == 0) return Error(lastErrorText(GetLastError()));
    if (length >= size) return Error("系统目录路径过长");
    folder.resize(length);
    return narrow(folder);
}

class WindowsProcessLauncher : public ProcessLauncher {
public:
    Error launch(const UpdateHandOff& handOff) override {
        Result<std::string> folder = systemFolder();
        if (!folder) return folder.error();
        const std::string program = powerShellProgramPath(*folder);
        if (program.empty()) return Error("找不到系统目录");
        const std::wstring application = widen(program);
        // CreateProcessW may write into the command line, so it lives in a buffer of its own.
        std::wstring commandLine = widen(windowsCommandLine(program, handOff.arguments));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // With lpApplicationName given, nothing is searched: exactly this file is started.
        if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi))
            return Error(lastErrorText(GetLastError()));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Error();
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> makeSystemProcessLauncher() { return std::make_unique<WindowsProcessLauncher>(); }

}  // namespace tq
#endif
