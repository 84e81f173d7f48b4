/*
 * Turns errno values and two fixed refusals into message texts that begin with the path. Both
 * platform implementations build file errors from these, so a given cause reads the same on either
 * system.
 */
#include "core/base/file_io.h"

#include <cerrno>
#include <string>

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
        // The limit of one process and that of the whole system share one text.
        case EMFILE:
        case ENFILE: return "打开的文件过多";
#ifdef EDQUOT
        case EDQUOT: return "超出磁盘限额";
#endif
        case ENOMEM: return "无法分配内存";
        // The system's own text is English; its number is enough to look the cause up.
        default: return "系统错误（错误码 " + std::to_string(err) + "）";
    }
}

// For example, "a.xml" with ENOSPC gives "a.xml: 设备上没有空间".
Error pathError(std::string_view path, int err) {
    return Error(std::string(path) + ": " + systemReason(err));
}

Error fileTooLargeError(std::string_view path) {
    return Error(std::string(path) + ": 文件过大");
}

Error notRegularFileError(std::string_view path) {
    return Error(std::string(path) + ": 不是普通文件");
}

}  // namespace tq
