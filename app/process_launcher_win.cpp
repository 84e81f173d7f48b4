// Windows: "powershell.exe", found through the program search path, with the seven arguments. None of
// them holds a blank or a quote (the script travels base64-encoded), so they join as they are.
#ifdef _WIN32
#include <windows.h>

#include "app/process_launcher.h"

namespace tq {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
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

class WindowsProcessLauncher : public ProcessLauncher {
public:
    Error launch(const UpdateHandOff& handOff) override {
        std::wstring commandLine = widen(handOff.program);
        for (const std::string& a : handOff.arguments) commandLine += L" " + widen(a);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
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
