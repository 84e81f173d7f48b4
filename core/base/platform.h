#pragma once
// What differs between systems, behind one set of plain functions: the user's configuration folder,
// the temporary folder, folder listings, new files, the process id, the local time's offset and
// conversions of paths. Paths are UTF-8 text everywhere in the program; on Windows they become
// UTF-16 only at the system call (invoice files are usually named in Chinese, and the narrow C runtime
// calls fail on such names). platform_posix.cpp and platform_win.cpp hold the two sides; the file
// reads and writes of file_io.h are among them.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace tq {

// A std::filesystem path from UTF-8 text and back (std::string alone would mean the ANSI code page
// on Windows).
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& path);

// The characters that end a path element: "/" and, on Windows, "\\" as well.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The user's configuration folder: $XDG_CONFIG_HOME or ~/.config on POSIX systems, the roaming
// application data folder on Windows. Not created here.
Result<std::string> userConfigDir();

// What a path names, following symbolic links. Missing only when nothing is there.
enum class PathKind { Missing, Folder, File, Other };
Result<PathKind> pathKind(const std::string& path);

// The entries directly inside a folder ("." and ".." left out), in byte order of their UTF-8 names.
// A link to a folder does not count as a folder.
struct FolderEntry {
    std::string name;
    bool isFolder = false;
};
Result<std::vector<FolderEntry>> listFolder(const std::string& dir);

// A new folder "<prefix><random number>" in the system's temporary folder, private to the user.
Result<std::string> makePrivateTempFolder(std::string_view prefix);

// A file that must not exist yet, written front to back (the update download).
class NewFile {
public:
    static Result<NewFile> create(const std::string& path);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    Error write(std::string_view bytes);
    // Flushed to the disk and closed; the file stays.
    Error close();
    const std::string& path() const { return path_; }

private:
    NewFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

int64_t currentProcessID();

// GBK (code page 936) text as UTF-8; nothing when the bytes are not GBK.
std::optional<std::string> gbkToUtf8(std::string_view gbk);

// Runs `work` to its end on a new thread whose stack reserves `stackBytes` (only what is used is
// committed), for work that recurses as deep as a file makes it. False when no such thread could
// be started; `work` has not run then. `work` must not throw.
bool runWithStack(size_t stackBytes, const std::function<void()>& work);

// The absolute path of the running program's executable.
Result<std::string> runningExecutablePath();

// The local time now, and its offset from UTC in seconds (east positive).
struct LocalTime {
    std::tm tm{};
    long utcOffsetSeconds = 0;
};
LocalTime localTimeNow();

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for the wide system calls.
std::wstring widenUtf8(std::string_view utf8);
std::string narrowUtf16(std::wstring_view utf16);
// The system's text for an error code (GetLastError, HRESULT).
std::string windowsErrorText(unsigned long code);
#endif

}  // namespace tq
