// Stands in for powershell.exe in the Windows units (Wine ships no PowerShell). Writes down how it was
// started: its own file, then every argument as CommandLineToArgvW splits its command line, in UTF-8,
// each ended by NUL; into the file named by TQ_FAKE_POWERSHELL_OUT, renamed into place once complete.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');  // the NUL ends the field
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

int main() {
    wchar_t out[32768];
    const DWORD outLength = GetEnvironmentVariableW(L"TQ_FAKE_POWERSHELL_OUT", out, 32768);
    if (outLength == 0 || outLength >= 32768) return 2;

    wchar_t self[32768];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, 32768);
    if (selfLength == 0 || selfLength >= 32768) return 3;
    std::string record = narrow(self);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 4;
    for (int i = 0; i < argc; ++i) record += narrow(argv[i]);
    LocalFree(argv);

    const std::wstring part = std::wstring(out) + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 5;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(h);
    if (!ok || written != record.size()) return 6;
    return MoveFileExW(part.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 7;
}
