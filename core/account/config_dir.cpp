// The program's folder inside the user's configuration folder.
#include "core/service/api_client.h"
#include "core/base/file_io.h"
#include "core/base/platform.h"

namespace tq {

Result<std::string> APIClient::configDirPath(std::string_view createFailurePrefix) {
    Result<std::string> base = userConfigDir();
    if (!base) return wrap("读取系统配置目录失败", base.error());
    // Trailing separators go first, so "/home/u/.config/" and "/home/u/.config" lead to the same
    // folder.
    std::string dir = *base;
    while (dir.size() > 1 && kPathSeparators.find(dir.back()) != std::string_view::npos) dir.pop_back();
    // The last character of kPathSeparators is the one used for joining, so the order of that
    // constant matters.
    dir += kPathSeparators.back() + cfg.ConfigDir;
    if (Error e = makeDirs(dir, 0755)) return wrap(createFailurePrefix, e);
    return dir;
}

}  // namespace tq
