// Windows: the file reads and writes of file_io.h and the seams of platform.h. Every path arrives as
// UTF-8 and becomes UTF-16 for the wide system calls, so Chinese names and names beyond the BMP work.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

#include "core/base/file_io.h"
#include "core/base/platform.h"

namespace tq {

// Measures first, then converts into a buffer of exactly that size. The length is passed
// explicitly, so the input needs no terminator and none is counted in the result. Empty text
// returns early because the system call treats a length of zero as an error.
std::wstring widenUtf8(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The reverse of widenUtf8, with the same two passes. For CP_UTF8 the last two arguments must be
// null, or the call fails.
std::string narrowUtf16(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string windowsErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores a new buffer's address through the pointer, hence the
    // cast; LocalFree releases it below. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // since no arguments are given for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (buf) {
        out = narrowUtf16(buf);
        LocalFree(buf);
    }
    // System messages usually end in a full stop and a line break, which would sit badly inside a
    // longer error text.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "错误代码 " + std::to_string(code) : out;
}

namespace {

// The errno value for the system errors a user can meet with files, so that they read the same
// (and in Chinese) on every system; 0 for the rest.
int errnoFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        // A file that another program holds open or locked is reported with the permission text
        // too.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE: return EIO;
        default: return 0;
    }
}

// A code that errnoFor knows takes the shared errno text; its 0 for the rest is false here and
// leads to the system's own message. ERROR_PATH_NOT_FOUND, for example, reads as ENOENT.
Error winPathError(std::string_view path, DWORD code) {
    if (const int e = errnoFor(code)) return pathError(path, e);
    return Error(std::string(path) + ": " + windowsErrorText(code));
}

// Closes a handle when it goes out of scope.
struct Handle {
    // CreateFileW reports failure with this value, not with null, so it stands for "nothing to
    // close".
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    // A copy would close the same handle a second time, perhaps after the system had given its
    // number to something else.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Lets other programs keep reading, writing, renaming or deleting the file while it is open here.
// Without the write share, opening a file that someone is still writing would fail with a sharing
// violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads to the end; stops at more than `maxBytes`.
Result<std::string> readAll(const std::string& path, HANDLE h, uint64_t maxBytes = UINT64_MAX,
                            bool* tooLarge = nullptr) {
    std::string data;
    const auto refuse = [&] {
        if (tooLarge) *tooLarge = true;
        return fileTooLargeError(path);
    };
    LARGE_INTEGER size{};
    // The size only allows an early refusal and a single allocation. If it cannot be had, or the
    // file changes later, the loop still reads to the real end and applies the limit itself. The
    // handle stays open on every return, because the caller's Handle closes it.
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0) {
        if (static_cast<uint64_t>(size.QuadPart) > maxBytes) return refuse();
        data.reserve(static_cast<size_t>(size.QuadPart));
    }
    char buf[65536];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return winPathError(path, GetLastError());
        // A successful read of zero bytes marks the end of the file.
        if (got == 0) break;
        data.append(buf, got);
        if (data.size() > maxBytes) return refuse();  // grew while being read
    }
    return data;
}

Error writeAll(const std::string& path, HANDLE h, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so long content goes in pieces of at most 1 GiB: 2.5 GiB
        // is written as 1, 1 and 0.5. `done` advances by what was really written, not by what was
        // asked.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return winPathError(path, GetLastError());
        done += wrote;
    }
    return {};
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::filesystem::path fsPath(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

Result<std::string> readWholeFile(const std::string& path) {
    Handle f(CreateFileW(widenUtf8(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return winPathError(path, GetLastError());
    return readAll(path, f.h);
}

Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes, bool* tooLarge) {
    const std::wstring wide = widenUtf8(path);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return winPathError(path, GetLastError());
    // Checked before opening, because CreateFileW without backup semantics fails on a folder with
    // "access denied", which would read as a permission problem.
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return notRegularFileError(path);
    Handle f(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return winPathError(path, GetLastError());
    // Only a file on a disk: a device ("NUL", "COM1") or a pipe is refused before any read could wait.
    if (GetFileType(f.h) != FILE_TYPE_DISK) return notRegularFileError(path);
    return readAll(path, f.h, maxBytes, tooLarge);
}

// Calls itself for the parent until it meets an existing folder or the top of the path, then
// creates the levels on the way back. The mode is not used here.
Error makeDirs(const std::string& path, unsigned) {
    if (path.empty()) return pathError(path, ENOENT);
    const std::wstring wide = widenUtf8(path);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Error() : pathError(path, ENOTDIR);
    }
    // Make the parent first, then this level; a drive ("C:") or the root ends the climb.
    size_t end = wide.size();
    while (end > 0 && isSeparator(wide[end - 1])) --end;
    // For "C:\a\b\" the trailing separator is skipped and `cut` stops at 5, so the parent is
    // "C:\a\", trimmed to "C:\a". The next level up gives "C:", where the climb ends.
    size_t cut = end;
    while (cut > 0 && !isSeparator(wide[cut - 1])) --cut;
    if (cut > 0) {
        std::wstring parent = wide.substr(0, cut);
        while (parent.size() > 1 && isSeparator(parent.back())) parent.pop_back();
        // "\\server\share" is as high as a network path goes.
        const bool network = parent.rfind(L"\\\\", 0) == 0;
        // In "\\srv\share" the search from 2 finds the separator at 5 and no other after it, so
        // this is the top. "\\srv\share\x" has one more and is climbed further.
        const size_t serverEnd = network ? parent.find(L'\\', 2) : std::wstring::npos;
        const bool top = parent.size() <= 1 || (parent.size() == 2 && parent[1] == L':') ||
                         (network && (serverEnd == std::wstring::npos ||
                                      parent.find(L'\\', serverEnd + 1) == std::wstring::npos));
        if (!top) {
            if (Error e = makeDirs(narrowUtf16(parent), 0)) return e;
        }
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        // Saved at once, since the attribute query that follows may overwrite the thread's last
        // error.
        const DWORD err = GetLastError();
        // Someone else may have made it in the meantime.
        const DWORD now = GetFileAttributesW(wide.c_str());
        if (err == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return winPathError(path, err);
    }
    return {};
}

// The content goes to a temporary file in the target's own folder, which then takes the target's
// name. Being in the same folder keeps the move within one volume, where it is a rename. The mode
// is not used here.
Error replaceWholeFile(const std::string& path, std::string_view bytes, unsigned) {
    const std::wstring target = widenUtf8(path);
    // A file its owner made read-only stays as it is.
    const DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) return pathError(path, EACCES);

    // Keeps the folder part with its ending: "C:\a\b.xml" gives "C:\a\" and "C:b.xml" gives "C:".
    // A bare name gives an empty text, so the temporary file lands in the current folder, as the
    // target does.
    size_t cut = target.size();
    while (cut > 0 && !isSeparator(target[cut - 1]) && target[cut - 1] != L':') --cut;
    const std::wstring dir = target.substr(0, cut);
    std::random_device random;
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = dir + L".tq-save-" + std::to_wstring(random());
        // CREATE_NEW refuses a name already in use, so the file deleted on failure below is one
        // made here.
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name collision is worth another random number; other failures, such as a missing
        // folder, would just repeat.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return winPathError(path, GetLastError());
    Error failed = writeAll(path, h, bytes);
    // Flushed before the move, so that the new name does not come to point at content that is not
    // yet on the disk.
    if (!failed && !FlushFileBuffers(h)) failed = winPathError(path, GetLastError());
    // Must come before the move: the file was opened without sharing, and renaming it while this
    // handle is open would fail.
    CloseHandle(h);
    // Without the flag that allows copying, a move that could not be done as a rename fails
    // instead of turning into a copy that might stop halfway.
    if (!failed && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failed = winPathError(path, GetLastError());
    }
    if (failed) DeleteFileW(temp.c_str());
    return failed;
}

Result<std::string> userConfigDir() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &folder);
    if (FAILED(hr) || !folder) {
        if (folder) CoTaskMemFree(folder);
        return Error("找不到用户的应用数据目录: " + windowsErrorText(static_cast<unsigned long>(hr)));
    }
    std::string out = narrowUtf16(folder);
    // The shell allocated this text, so it is freed here, after its copy into `out`.
    CoTaskMemFree(folder);
    return out;
}

Result<PathKind> pathKind(const std::string& path) {
    // Opened for no access at all, links followed: only to ask what is there.
    Handle f(CreateFileW(widenUtf8(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
    if (!f.ok()) {
        const DWORD err = GetLastError();
        // The first code means the last element is absent, the second that a folder on the way is.
        // Any other failure is returned as an error, so a path that merely cannot be opened is not
        // mistaken for a free name.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
        return winPathError(path, err);
    }
    if (GetFileType(f.h) != FILE_TYPE_DISK) return PathKind::Other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.h, &info)) return winPathError(path, GetLastError());
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
    std::wstring pattern = widenUtf8(dir);
    // "C:\x" becomes "C:\x\*", while "C:\" gets no second separator. An empty `dir` leaves just
    // "*", which lists the current folder.
    if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> entries;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return entries;  // an empty folder (not even "." listed)
        return winPathError(dir, err);
    }
    // The search call has already filled `found` with the first entry, so the body runs before the
    // next one is fetched. `continue` in a do-while goes to the condition, so skipping "." still
    // advances.
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // A link (reparse point) to a folder is not entered.
        const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({narrowUtf16(name), isFolder});
    } while (FindNextFileW(h, &found));
    // FindNextFileW returns false both at the end and on a failure, and only the error code tells
    // them apart. It is read before FindClose can change it, and a listing cut short is returned
    // as an error, not as a complete one.
    const DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return winPathError(dir, err);
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

Result<std::string> makePrivateTempFolder(std::string_view prefix) {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // On success `n` is the length without the terminator; if the buffer were too small, it would
    // be the size needed, which is larger than this limit.
    if (n == 0 || n > MAX_PATH + 1) return Error("找不到系统临时目录: " + windowsErrorText(GetLastError()));
    const std::string base = narrowUtf16(std::wstring_view(buf, n));
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // GetTempPathW returns a path ending in a backslash, so the name is appended directly:
        // "C:\T\" with prefix "p-" and number 42 gives "C:\T\p-42".
        const std::string path = base + std::string(prefix) + std::to_string(random());
        // The temporary folder lies in the user's own profile; the new folder inherits its access.
        if (CreateDirectoryW(widenUtf8(path).c_str(), nullptr)) return path;
        const DWORD err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS) return winPathError(path, err);
    }
    return Error("无法生成唯一的目录名");
}

Result<NewFile> NewFile::create(const std::string& path) {
    HANDLE h = CreateFileW(widenUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winPathError(path, GetLastError());
    // INVALID_HANDLE_VALUE converts to -1, the same value that marks a NewFile without an open
    // file.
    return NewFile(path, reinterpret_cast<intptr_t>(h));
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    // The source gives up the handle, so its destructor does not close the file now owned here.
    other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is closed first; otherwise its handle would leak when
        // overwritten.
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() {
    // Closes a file that was not closed explicitly, but drops any error. A caller that needs to
    // know the outcome calls close() first.
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error NewFile::write(std::string_view bytes) { return writeAll(path_, reinterpret_cast<HANDLE>(handle_), bytes); }

Error NewFile::close() {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before the attempt, so the destructor will not close the handle again even if
    // closing fails.
    handle_ = -1;
    if (!CloseHandle(h)) return winPathError(path_, GetLastError());
    return {};
}

int64_t currentProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

Result<std::string> runningExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return Error(windowsErrorText(GetLastError()));
        // A path that does not fit is cut and `n` equals the buffer size, so only a smaller `n`
        // proves it complete. The buffer then doubles, from 260 to 520 to 1040 and so on, until
        // the path fits.
        if (n < buf.size()) {
            buf.resize(n);
            return narrowUtf16(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

LocalTime localTimeNow() {
    const std::time_t t = std::time(nullptr);
    LocalTime out;
    localtime_s(&out.tm, &t);
    // The local clock read as if it were UTC, less the real instant: the offset east of UTC.
    std::tm asUtc = out.tm;
    // At 04:00 UTC a clock eight hours ahead shows 12:00, and the difference is 8 × 3600 = 28800.
    // Daylight time is included, because it is already in the local clock.
    out.utcOffsetSeconds = static_cast<long>(_mkgmtime(&asUtc) - t);
    return out;
}

bool runWithStack(size_t stackBytes, const std::function<void()>& work) {
    const auto body = [](LPVOID arg) -> DWORD {
        (*static_cast<const std::function<void()>*>(arg))();
        return 0;
    };
    // The flag makes `stackBytes` the reserved size; without it the number would set the memory
    // committed at the start. `work` is passed by address and not copied, which holds because this
    // function waits for the thread before returning.
    HANDLE thread = CreateThread(nullptr, stackBytes, body, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // CreateThread signals failure with null, unlike CreateFileW.
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

std::optional<std::string> gbkToUtf8(std::string_view gbk) {
    // A conversion length of zero would be reported as a failure and look like invalid GBK, though
    // empty text is valid.
    if (gbk.empty()) return std::string();
    // MB_ERR_INVALID_CHARS makes a malformed byte sequence fail the call instead of being
    // replaced, which is how text that is not GBK is recognised. Valid text goes through UTF-16 to
    // reach UTF-8.
    const int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), wide.data(), n);
    return narrowUtf16(wide);
}

}  // namespace tq
#endif  // _WIN32
