#include "clientlib/auth/file_io.h"

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq {

std::string systemReason(int err) {
    switch (err) {
        case ENOENT: return "没有那个文件或目录";
        case EACCES: return "权限不够";
        case EPERM: return "不允许的操作";
        case EISDIR: return "是一个目录";
        case ENOTDIR: return "不是目录";
        case EEXIST: return "文件已存在";
        case ENOSPC: return "设备上没有空间";
        case EROFS: return "只读文件系统";
        case EIO: return "输入/输出错误";
        case ENAMETOOLONG: return "文件名过长";
        case ELOOP: return "符号链接的层数过多";
        case EMFILE:
        case ENFILE: return "打开的文件过多";
        case EDQUOT: return "超出磁盘限额";
        case ENOMEM: return "无法分配内存";
        default: return std::strerror(err);
    }
}

Error pathError(std::string_view path, int err) {
    return Error(std::string(path) + ": " + systemReason(err));
}

namespace {

// Reads an open descriptor to its end and closes it.
Result<std::string> readAndClose(const std::string& path, int fd) {
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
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

Error notRegularFileError(std::string_view path) {
    return Error(std::string(path) + ": 不是普通文件");
}

Result<std::string> readRegularFile(const std::string& path) {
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
    return readAndClose(path, fd);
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

}  // namespace tq
