#pragma once
// core/instance: what one start of the program is asked to do (its command line), and the message a
// second start sends to the window already running for the same user: the files to import, and the
// window's acknowledgement. Text in, values out; the local socket itself is the shell's
// (shell/single_instance.cpp). It includes core/base only. No Qt.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace tq::instance {

enum class Action { Open, Version, Help, Invalid };

struct CommandLine {
    Action action = Action::Open;
    std::vector<std::string> paths;  // Open: absolute and cleaned, in the order given
    std::string error;               // Invalid: why, for the user
};

// `args` without the program's own name, UTF-8. Relative paths are taken from `workingDir` (absolute).
// "--" ends the options, so that a file named "-x.pdf" can be given.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& workingDir);

std::string versionText(std::string_view version);
std::string helpText(std::string_view version);

// The local socket's name for one user of this machine (the user id on Linux, the account name on
// Windows): two users never share one. Characters other than letters, digits, '-' and '_' are
// written as hex, so that no key can reach outside the name.
std::string socketName(std::string_view userKey);

// A request is one line of JSON, {"open":[absolute paths]}, answered by {"ok":true}. A request
// longer than this, or not of that shape, is refused whole.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr std::size_t kMaxRequestPaths = 10000;

std::string encodeOpenRequest(const std::vector<std::string>& paths);
// `line` without its newline. The paths are only ever imported as files, never run; each must be
// absolute and free of control characters.
Result<std::vector<std::string>> decodeOpenRequest(std::string_view line);
std::string encodeAck();
bool isAck(std::string_view line);

}  // namespace tq::instance
