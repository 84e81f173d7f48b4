// POSIX systems: the file reads and writes of file_io.h and the seams of platform.h.
#ifndef _WIN32
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_io.h"
#include "core/base/platform.h"

namespace tq {

namespace {

// Reads an open descriptor to its end and closes it; stops at more than `maxBytes`.
Result<std::string> readAndClose(const std::string& path, int fd, uint64_t maxBytes = UINT64_MAX,
                                 bool* tooLarge = nullptr) {
    std::string data;
    struct stat st {};
    const auto refuse = [&] {
        ::close(fd);
        if (tooLarge) *tooLarge = true;
        return fileTooLargeError(path);
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > maxBytes) return refuse();
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return pathError(path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxBytes) return refuse();  // grew while being read
    }
    ::close(fd);
    return data;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError(path, errno);
    return readAndClose(path, fd);
}


Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes, bool* tooLarge) {
    // What the name is now: a FIFO, socket or device is refused before anything opens it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pathError(path, errno);
    if (!S_ISREG(st.st_mode)) return notRegularFileError(path);
    // O_NONBLOCK: should the name have become a FIFO since, the open returns at once instead of waiting
    // for a writer; what was opened is checked again below. O_NOCTTY: a terminal never becomes ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return pathError(path, errno);
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return pathError(path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return notRegularFileError(path);
    }
    // A regular file: ordinary reads from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return readAndClose(path, fd, maxBytes, tooLarge);
}

Error makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return pathError(path, ENOENT);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? Error() : pathError(path, ENOTDIR);
    }
    // Make the parent first, then this level.
    const size_t slash = path.find_last_not_of('/');
    if (slash != std::string::npos) {
        const size_t parentEnd = path.find_last_of('/', slash);
        if (parentEnd != std::string::npos && parentEnd > 0) {
            if (Error e = makeDirs(path.substr(0, parentEnd), mode)) return e;
        }
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        // Someone else may have made it in the meantime.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError(path, err);
    }
    return {};
}

Error replaceWholeFile(const std::string& path, std::string_view bytes, unsigned mode) {
    // A file its owner made read-only stays as it is, as it did when files were rewritten in place.
    // (Opened without truncating, only to ask; O_NONBLOCK so that a FIFO cannot hold the call.)
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
    } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
        return pathError(path, errno);
    }
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    std::string temp = (dir / ".tq-save-XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return pathError(path, errno);
    const auto fail = [&](int err, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return pathError(path, err);
    };
    // mkstemp makes the file private; the file gets the mode asked for.
    if (::fchmod(fd, mode) != 0) return fail(errno, true);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, true);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno, true);
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, false);
    // The new name itself reaches the disk with the folder.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}


std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8Path(const std::filesystem::path& path) { return path.string(); }

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeFromPasswd() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return {};
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

}  // namespace

Result<std::string> userConfigDir() {
    // A relative $XDG_CONFIG_HOME is not valid and is ignored, like an unset one.
    std::string dir = envValue("XDG_CONFIG_HOME");
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string home = envValue("HOME");
    if (home.empty()) home = homeFromPasswd();
    if (home.empty()) return Error("未设置 $XDG_CONFIG_HOME 和 $HOME，找不到用户主目录");
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/.config";
}

Result<PathKind> pathKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return PathKind::Missing;
        return pathError(path, errno);
    }
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return pathError(dir, errno);
    std::vector<FolderEntry> entries;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return pathError(dir, err);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            // The entry itself, not what a link points to: a link to a folder is not entered.
            struct stat st {};
            isFolder = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, isFolder});
    }
    // Byte order of the UTF-8 names (capitals before small letters).
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

Result<std::string> makePrivateTempFolder(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(ec.message());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = (base / (std::string(prefix) + std::to_string(random()))).string();
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return pathError(path, errno);
    }
    return Error("无法生成唯一的目录名");
}

Result<NewFile> NewFile::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return pathError(path, errno);
    return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error NewFile::write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError(path_, errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Error NewFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return pathError(path_, errno);
    return {};
}

int64_t currentProcessID() { return static_cast<int64_t>(::getpid()); }

Result<std::string> runningExecutablePath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message());
    return p.string();
}

LocalTime localTimeNow() {
    const std::time_t t = std::time(nullptr);
    LocalTime out;
    localtime_r(&t, &out.tm);
    out.utcOffsetSeconds = out.tm.tm_gmtoff;
    return out;
}

bool runWithStack(size_t stackBytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = pthread_attr_setstacksize(&attr, stackBytes) == 0;
    pthread_t thread{};
    const auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    started = started && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

std::optional<std::string> gbkToUtf8(std::string_view gbk) {
    // GB18030 is GBK's superset: every GBK text reads the same.
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in(gbk);
    std::string out(in.size() * 2 + 4, '\0');  // a GBK character is at most three bytes in UTF-8
    char* from = in.data();
    size_t fromLeft = in.size();
    char* to = out.data();
    size_t toLeft = out.size();
    const size_t rc = iconv(cd, &from, &fromLeft, &to, &toLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || fromLeft != 0) return std::nullopt;
    out.resize(out.size() - toLeft);
    return out;
}

}  // namespace tq
#endif  // !_WIN32
