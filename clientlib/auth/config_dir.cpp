// The program's folder inside the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "clientlib/auth/api_client.h"
#include "clientlib/auth/file_io.h"

namespace tq {

namespace {

// Finds the user's base configuration folder from the environment, with the passwd entry as the
// last source for the home folder, then appends cfg.ConfigDir and creates the result. An unset
// variable and an empty one both come back as empty text, so each fallback needs a single test.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeFromPasswd() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it has to be copied into the returned string before buf goes out
    // of scope.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return {};
}

Result<std::string> userConfigDir() {
    // A relative $XDG_CONFIG_HOME is not valid and is ignored, like an unset one.
    std::string dir = envValue("XDG_CONFIG_HOME");
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string home = envValue("HOME");
    if (home.empty()) home = homeFromPasswd();
    if (home.empty()) return Error("未设置 $XDG_CONFIG_HOME 和 $HOME，找不到用户主目录");
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A home of "/" is dropped from the join, giving "/.config" instead of "//.config".
    return (home == "/" ? std::string() : home) + "/.config";
}

}  // namespace

Result<std::string> APIClient::configDirPath(std::string_view createFailurePrefix) {
    Result<std::string> base = userConfigDir();
    if (!base) return wrap("读取系统配置目录失败", base.error());
    std::string dir = *base;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/" + cfg.ConfigDir;
    if (Error e = makeDirs(dir, 0755)) return wrap(createFailurePrefix, e);
    return dir;
}

}  // namespace tq
