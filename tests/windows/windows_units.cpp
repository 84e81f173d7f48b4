// The Windows side of the host, run for real (under Wine on the build machine): the system's data
// protection, the configuration folder, files and folders named in Chinese and beyond the BMP,
// atomic replace, new files, and the update hand-off's start of PowerShell by its full path with its
// arguments intact.
//
// Names on disk are checked through the wide system calls with wide literals, so a conversion that
// the product gets wrong both ways (the ANSI code page, say) still shows.
//
// The hand-off check needs tests/windows/fake_powershell.cpp installed as
// <system folder>\WindowsPowerShell\v1.0\powershell.exe (scripts/windows-units does that).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/process_launcher.h"
#include "core/base/base64.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"
#include "core/update/powershell.h"
#include "core/account/token_protection.h"

namespace {

int checks = 0;
int failures = 0;

std::string show(const std::string& s) { return "\"" + s + "\""; }
template <typename T>
std::string show(const T& v) {
    return std::to_string(v);
}

bool check(bool ok, const char* what, int line, const std::string& detail = {}) {
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("FAIL line %d: %s%s%s\n", line, what, detail.empty() ? "" : "\n    ", detail.c_str());
        std::fflush(stdout);
    }
    return ok;
}

template <typename A, typename B>
bool checkEq(const A& a, const B& b, const char* what, int line) {
    const bool ok = a == b;
    return check(ok, what, line, ok ? std::string() : show(a) + " != " + show(b));
}

// A Result that must hold a value, an Error that must be none; the error is printed otherwise.
template <typename T>
bool checkOk(const tq::Result<T>& r, const char* what, int line) {
    return check(r.ok(), what, line, r.ok() ? std::string() : r.error().message());
}
bool checkNoError(const tq::Error& e, const char* what, int line) { return check(!e, what, line, e.message()); }

#define CHECK(cond) check(static_cast<bool>(cond), #cond, __LINE__)
#define CHECK_EQ(a, b) checkEq((a), (b), #a " == " #b, __LINE__)
#define CHECK_OK(r) checkOk((r), #r " succeeds", __LINE__)
#define CHECK_NO_ERROR(e) checkNoError((e), #e " succeeds", __LINE__)

// The test's own conversions, straight from the system.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

bool existsW(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The same folder or file, however written. (A trailing separator goes first: the C runtime's stat,
// under std::filesystem, does not find a folder named with one.)
bool samePlace(std::string a, std::string b) {
    for (std::string* s : {&a, &b})
        while (s->size() > 3 && (s->back() == '\\' || s->back() == '/')) s->pop_back();
    std::error_code ec;
    return std::filesystem::equivalent(std::filesystem::path(widen(a)), std::filesystem::path(widen(b)), ec);
}

std::string envUtf8(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? narrow(std::wstring_view(buf, n)) : std::string();
}

std::string systemFolder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return narrow(std::wstring_view(buf, n));
}

std::vector<tq::FolderEntry> sortedEntries(std::vector<tq::FolderEntry> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

std::string describe(const std::vector<tq::FolderEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += "[" + e.name + (e.isFolder ? " (folder)" : "") + "] ";
    return out;
}

void pathConversions() {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"C:\\发票\\𠮷 O’Brien [1].pdf", L"C:\\发票\\𠮷 O’Brien [1].pdf"},
        {"\\\\服务器\\共享\\收据.png", L"\\\\服务器\\共享\\收据.png"},
        {"相对\\路径", L"相对\\路径"},
        {"", L""},
    };
    for (const Case& c : cases) {
        CHECK(tq::fsPath(c.utf8).native() == c.wide);
        CHECK_EQ(tq::utf8Path(std::filesystem::path(c.wide)), c.utf8);
    }
}

void tokenProtection() {
    const std::string tokens[] = {
        "eyJhbGciOiJIUzI1NiJ9.载荷-𠮷.签名",
        std::string("with\0nul", 8),
        std::string(5000, 'k') + "末尾",
    };
    for (const std::string& token : tokens) {
        tq::Result<std::string> stored = tq::protectAccessToken("", token);
        if (!CHECK_OK(stored)) continue;
        tq::Result<std::string> raw = tq::base64Decode(*stored);
        if (!CHECK_OK(raw)) continue;
        // The stored value never holds the token in the clear.
        CHECK(raw->find(token) == std::string::npos);
        const tq::StoredToken back = tq::unprotectAccessToken("", *stored);
        CHECK_EQ(static_cast<int>(back.kind), static_cast<int>(tq::StoredToken::Protected));
        CHECK_EQ(back.token, token);
    }

    // What an earlier version wrote in the clear stays readable.
    for (const std::string clear : {"plain-token-123", "AAAA", "不是base64"}) {
        const tq::StoredToken back = tq::unprotectAccessToken("", clear);
        CHECK_EQ(static_cast<int>(back.kind), static_cast<int>(tq::StoredToken::Clear));
        CHECK_EQ(back.token, clear);
    }

    // A damaged blob: in the encrypted token or its signature (the last bytes) it can never be read
    // again; in the fixed header it is no blob at all.
    tq::Result<std::string> stored = tq::protectAccessToken("", "damaged-token");
    if (!CHECK_OK(stored)) return;
    const std::string blob = *tq::base64Decode(*stored);
    struct Flip {
        size_t at;
        tq::StoredToken::Kind kind;
    };
    const Flip flips[] = {
        {blob.size() - 1, tq::StoredToken::Lost},
        {blob.size() - 30, tq::StoredToken::Lost},
        {0, tq::StoredToken::Clear},
        {4, tq::StoredToken::Clear},
    };
    for (const Flip& f : flips) {
        std::string damaged = blob;
        damaged[f.at] = static_cast<char>(damaged[f.at] ^ 0x01);
        const std::string text = tq::base64Encode(damaged);
        const tq::StoredToken back = tq::unprotectAccessToken("", text);
        check(back.kind == f.kind, "a flipped byte gives the expected kind", __LINE__,
              "byte " + std::to_string(f.at) + " of " + std::to_string(blob.size()) + ": kind " +
                  std::to_string(static_cast<int>(back.kind)));
        if (f.kind == tq::StoredToken::Lost) CHECK(back.token.empty());
        if (f.kind == tq::StoredToken::Clear) CHECK_EQ(back.token, text);
    }
}

void configFolder() {
    tq::Result<std::string> dir = tq::userConfigDir();
    if (!CHECK_OK(dir)) return;
    CHECK(std::filesystem::path(widen(*dir)).is_absolute());
    // The roaming application data folder, as the system tells every program.
    const std::string appData = envUtf8(L"APPDATA");
    check(!appData.empty() && samePlace(*dir, appData), "the configuration folder is %APPDATA%", __LINE__,
          *dir + " / " + appData);
    tq::Result<tq::PathKind> kind = tq::pathKind(*dir);
    CHECK(kind.ok() && *kind == tq::PathKind::Folder);

    const std::string ours = *dir + "\\tq-windows-units-" + std::to_string(GetCurrentProcessId());
    const std::string deep = ours + "\\配置 𠮷\\更深";
    CHECK_NO_ERROR(tq::makeDirs(deep));
    CHECK(GetFileAttributesW((widen(ours) + L"\\配置 𠮷\\更深").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    CHECK_NO_ERROR(tq::makeDirs(deep));  // an existing folder is fine
    // A file where a folder should be is an error.
    CHECK_NO_ERROR(tq::replaceWholeFile(ours + "\\文件", "x"));
    CHECK(tq::makeDirs(ours + "\\文件\\子目录"));
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(widen(ours)), ec);
}

// Files, listings and atomic replace inside `root`, a private temporary folder.
void filesAndFolders(const std::string& root) {
    const std::string dir = root + "\\发票 𠮷";
    const std::wstring wdir = widen(root) + L"\\发票 𠮷";
    CHECK_NO_ERROR(tq::makeDirs(dir));
    CHECK(existsW(wdir));

    const std::string pdf = dir + "\\增值税电子普通发票 𠮷.pdf";
    const std::wstring wpdf = wdir + L"\\增值税电子普通发票 𠮷.pdf";
    CHECK_NO_ERROR(tq::replaceWholeFile(pdf, "第一版"));
    CHECK(existsW(wpdf));
    tq::Result<std::string> read = tq::readWholeFile(pdf);
    CHECK(read.ok() && *read == "第一版");

    // Bytes stay bytes: no CR added, no stop at Ctrl-Z or NUL; and more than one buffer's worth.
    std::string bytes = std::string("a\r\nb\nc\0d\x1a" "e", 10);
    for (int i = 0; bytes.size() < 3 * 1024 * 1024 + 17; ++i) bytes += static_cast<char>(i * 7919 % 251);
    CHECK_NO_ERROR(tq::replaceWholeFile(pdf, bytes));
    read = tq::readWholeFile(pdf);
    CHECK(read.ok() && *read == bytes);
    read = tq::readRegularFile(pdf);
    CHECK(read.ok() && *read == bytes);
    CHECK_NO_ERROR(tq::replaceWholeFile(pdf, "第二版"));
    read = tq::readRegularFile(pdf);
    CHECK(read.ok() && *read == "第二版");

    // Made by the system from wide names, listed by the product.
    CHECK(CreateDirectoryW((wdir + L"\\子文件夹 𠮷").c_str(), nullptr));
    HANDLE h = CreateFileW((wdir + L"\\收据 𠮷.png").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

    tq::Result<std::vector<tq::FolderEntry>> listed = tq::listFolder(dir);
    if (CHECK_OK(listed)) {
        // Exactly these: no temporary file of the replaces is left behind.
        const auto want = sortedEntries({{"增值税电子普通发票 𠮷.pdf", false}, {"子文件夹 𠮷", true}, {"收据 𠮷.png", false}});
        bool same = listed->size() == want.size();
        for (size_t i = 0; same && i < want.size(); ++i)
            same = (*listed)[i].name == want[i].name && (*listed)[i].isFolder == want[i].isFolder;
        check(same, "the folder lists its Chinese names in byte order", __LINE__,
              describe(*listed) + "/ " + describe(want));
    }
    CHECK(!tq::listFolder(dir + "\\没有").ok());
    // A file is no folder to list.
    CHECK(!tq::listFolder(pdf).ok());

    struct KindCase {
        std::string path;
        tq::PathKind kind;
    };
    const KindCase kinds[] = {
        {pdf, tq::PathKind::File},
        {dir, tq::PathKind::Folder},
        {dir + "\\子文件夹 𠮷", tq::PathKind::Folder},
        {dir + "\\没有.pdf", tq::PathKind::Missing},
        {dir + "\\没有\\更深.pdf", tq::PathKind::Missing},
    };
    for (const KindCase& k : kinds) {
        tq::Result<tq::PathKind> got = tq::pathKind(k.path);
        check(got.ok() && *got == k.kind, "pathKind", __LINE__,
              k.path + ": " + (got.ok() ? std::to_string(static_cast<int>(*got)) : got.error().message()));
    }

    // Reading what is not there names the path.
    const std::string missing = dir + "\\没有.pdf";
    read = tq::readWholeFile(missing);
    CHECK(!read.ok() && read.error().message().rfind(missing + ": ", 0) == 0);
    read = tq::readRegularFile(missing);
    CHECK(!read.ok() && read.error().message().rfind(missing + ": ", 0) == 0);
    // A folder is no regular file.
    read = tq::readRegularFile(dir);
    CHECK(!read.ok());

    // Into a missing folder: refused, nothing made.
    CHECK(tq::replaceWholeFile(dir + "\\没有\\新.pdf", "x"));
    CHECK(!existsW(wdir + L"\\没有"));

    // A read-only file is refused and left as it was, with nothing beside it.
    const std::string ro = root + "\\只读 𠮷.txt";
    const std::wstring wro = widen(root) + L"\\只读 𠮷.txt";
    CHECK_NO_ERROR(tq::replaceWholeFile(ro, "原样"));
    CHECK(SetFileAttributesW(wro.c_str(), FILE_ATTRIBUTE_READONLY));
    CHECK(tq::replaceWholeFile(ro, "不该写入"));
    read = tq::readWholeFile(ro);
    CHECK(read.ok() && *read == "原样");
    SetFileAttributesW(wro.c_str(), FILE_ATTRIBUTE_NORMAL);
    listed = tq::listFolder(root);
    if (CHECK_OK(listed)) {
        CHECK_EQ(listed->size(), size_t{2});  // the invoice folder and the read-only file
    }
}

void newFiles(const std::string& root) {
    const std::string path = root + "\\下载 [1] 𠮷.exe";
    const std::string part1 = "MZ\r\n";
    const std::string part2(200 * 1024, '\x1a');
    {
        tq::Result<tq::NewFile> file = tq::NewFile::create(path);
        if (!CHECK_OK(file)) return;
        CHECK(existsW(widen(root) + L"\\下载 [1] 𠮷.exe"));
        CHECK_NO_ERROR(file->write(part1));
        tq::NewFile moved(std::move(*file));
        CHECK_NO_ERROR(moved.write(part2));
        CHECK_NO_ERROR(moved.close());
        CHECK_EQ(moved.path(), path);
    }
    tq::Result<std::string> read = tq::readWholeFile(path);
    CHECK(read.ok() && *read == part1 + part2);

    // Only a file that does not exist yet.
    CHECK(!tq::NewFile::create(path).ok());
    read = tq::readWholeFile(path);
    CHECK(read.ok() && read->size() == part1.size() + part2.size());
    CHECK(!tq::NewFile::create(root + "\\没有\\下载.exe").ok());
}

void tempFolders() {
    tq::Result<std::string> a = tq::makePrivateTempFolder("tq-units-");
    tq::Result<std::string> b = tq::makePrivateTempFolder("tq-units-");
    if (!CHECK_OK(a) || !CHECK_OK(b)) return;
    CHECK(*a != *b);
    const std::filesystem::path pa(widen(*a));
    CHECK(pa.filename().wstring().rfind(L"tq-units-", 0) == 0);
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    check(samePlace(narrow(pa.parent_path().native()), narrow(std::wstring_view(temp, n))),
          "the private folder is in the system's temporary folder", __LINE__, *a);
    tq::Result<tq::PathKind> kind = tq::pathKind(*a);
    CHECK(kind.ok() && *kind == tq::PathKind::Folder);
    std::error_code ec;
    std::filesystem::remove_all(pa, ec);
    std::filesystem::remove_all(std::filesystem::path(widen(*b)), ec);
}

void processAndTime() {
    CHECK_EQ(tq::currentProcessID(), static_cast<int64_t>(GetCurrentProcessId()));
    // scripts/windows-units starts this program from a folder named in Chinese and beyond the BMP.
    tq::Result<std::string> exe = tq::runningExecutablePath();
    wchar_t self[32768];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, 32768);
    if (CHECK_OK(exe)) {
        CHECK_EQ(*exe, narrow(std::wstring_view(self, selfLength)));
        tq::Result<tq::PathKind> kind = tq::pathKind(*exe);
        CHECK(kind.ok() && *kind == tq::PathKind::File);
    }
    const tq::LocalTime now = tq::localTimeNow();
    SYSTEMTIME local{}, utc{};
    GetLocalTime(&local);
    GetSystemTime(&utc);
    FILETIME fl{}, fu{};
    SystemTimeToFileTime(&local, &fl);
    SystemTimeToFileTime(&utc, &fu);
    const auto ticks = [](FILETIME f) { return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // The two readings are a moment apart; offsets come in quarter hours.
    const double seconds = static_cast<double>(ticks(fl) - ticks(fu)) / 1e7;
    const long offset = static_cast<long>(seconds / 900.0 + (seconds < 0 ? -0.5 : 0.5)) * 900;
    CHECK_EQ(now.utcOffsetSeconds, offset);
    CHECK(now.tm.tm_year + 1900 >= 2024);
    CHECK(now.tm.tm_mon >= 0 && now.tm.tm_mon < 12 && now.tm.tm_mday >= 1 && now.tm.tm_mday <= 31);
}

// Starts `h` with the real launcher and returns what the child wrote down: its own file, then its
// arguments as CommandLineToArgvW reads them. Empty after a failed check.
std::vector<std::string> launchAndRecord(const tq::UpdateHandOff& h, const std::string& record) {
    CHECK(SetEnvironmentVariableW(L"TQ_FAKE_POWERSHELL_OUT", widen(record).c_str()));
    std::unique_ptr<tq::ProcessLauncher> launcher = tq::makeSystemProcessLauncher();
    if (!CHECK_NO_ERROR(launcher->launch(h))) return {};

    // The launcher never waits; the child renames its record into place when it is complete.
    const std::wstring wrecord = widen(record);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (!existsW(wrecord) && GetTickCount64() < deadline) Sleep(100);
    tq::Result<std::string> got = tq::readWholeFile(record);
    if (!check(got.ok(), "the child wrote down its start within 30 s", __LINE__)) return {};

    std::vector<std::string> fields;  // each ended by NUL
    for (size_t at = 0; at < got->size();) {
        const size_t end = got->find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(got->substr(at, end - at));
        at = end + 1;
    }
    const std::string program = tq::powerShellProgramPath(systemFolder());
    if (!CHECK_EQ(fields.size(), size_t{2} + h.arguments.size())) return {};
    check(CompareStringOrdinal(widen(fields[0]).c_str(), -1, widen(program).c_str(), -1, TRUE) == CSTR_EQUAL,
          "the child is the program under the system folder", __LINE__, fields[0] + " / " + program);
    CHECK_EQ(fields[1], program);
    for (size_t i = 0; i < h.arguments.size(); ++i) CHECK_EQ(fields[2 + i], h.arguments[i]);
    return fields;
}

// The update hand-off: the real launcher starts "<system folder>\WindowsPowerShell\v1.0\powershell.exe",
// here a small program that writes down how it was started.
void updateHandOff(const std::string& root) {
    const std::string program = tq::powerShellProgramPath(systemFolder());
    if (!check(existsW(widen(program)), "the stand-in for PowerShell is installed", __LINE__, program)) return;

    tq::UpdateHandOff h;
    h.source = root + "\\新版 [1] O'Brien’s 𠮷.exe";
    h.workDir = root + "\\程序 (x86) ‘测试’ 𠮷";
    h.target = h.workDir + "\\tq-invoice.exe";
    h.logFile = root + "\\日志 [a]\\update.log";
    h.processID = static_cast<int64_t>(GetCurrentProcessId());
    const std::string quoted[] = {
        tq::escapePowerShellSingleQuoted(h.source), tq::escapePowerShellSingleQuoted(h.target),
        tq::escapePowerShellSingleQuoted(h.workDir), tq::escapePowerShellSingleQuoted(h.logFile)};
    const std::string script = tq::fillPowerShellUpdateScript(quoted[0], quoted[1], quoted[2], quoted[3], h.processID);
    h.program = "powershell.exe";
    h.arguments = tq::powerShellUpdateArguments(tq::encodePowerShellCommand(script));

    const std::vector<std::string> fields = launchAndRecord(h, root + "\\子进程 𠮷.txt");
    if (fields.empty()) return;

    // The script arrives whole: UTF-16LE under base64, surrogate pairs and all.
    tq::Result<std::string> units = tq::base64Decode(fields.back());
    if (!CHECK_OK(units) || !CHECK_EQ(units->size() % 2, size_t{0})) return;
    std::wstring wide(units->size() / 2, L'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>((*units)[2 * i]) |
                                       (static_cast<unsigned char>((*units)[2 * i + 1]) << 8));
    const std::string decoded = narrow(wide);
    CHECK_EQ(decoded, script);
    for (const std::string& q : quoted) CHECK(decoded.find("'" + q + "'") != std::string::npos);
    CHECK(decoded.find("O''Brien’’s 𠮷.exe") != std::string::npos);
    CHECK(decoded.find("‘‘测试’’") != std::string::npos);
}

// The seven arguments never need quoting; the command line is joined for any argument all the same,
// and each must come out as it went in.
void launcherQuoting(const std::string& root) {
    tq::UpdateHandOff h;
    h.program = "powershell.exe";
    h.arguments = {
        "",
        "带 空格",
        "\t制表\t",
        "引号\"在中间",
        "\"",
        "末尾反斜杠\\",
        "C:\\程序 目录\\",
        "a\\\\\"b",
        "\\\\服务器\\共享",
        "换行\n之后",
        "𠮷",
        "-EncodedCommand",
    };
    launchAndRecord(h, root + "\\引号测试 𠮷.txt");
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Wine hands its Unix environment to Windows programs, TZ (an IANA zone name) included; the C
    // runtime would read that in its own syntax. A Windows user has no TZ: the system's time zone holds.
    _wputenv(L"TZ=");
    SetEnvironmentVariableW(L"TZ", nullptr);
    pathConversions();
    tokenProtection();
    configFolder();
    tempFolders();
    processAndTime();
    tq::Result<std::string> root = tq::makePrivateTempFolder("tq-windows-units-");
    if (CHECK_OK(root)) {
        filesAndFolders(*root);
        newFiles(*root);
        updateHandOff(*root);
        launcherQuoting(*root);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(widen(*root)), ec);
    }
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
