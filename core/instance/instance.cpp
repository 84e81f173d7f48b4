/*
 * Turns command-line arguments into an action with absolute paths, and builds and checks the
 * one-line JSON messages passed between two starts of the program. Paths are made absolute while
 * parsing because decodeOpenRequest refuses relative ones. The functions share no state and do no
 * socket work; the caller carries the text.
 */
#include "core/instance/instance.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/platform.h"

namespace tq::instance {

using nlohmann::json;

namespace {

std::string absoluteClean(const std::string& arg, const std::string& workingDir) {
    std::filesystem::path path = fsPath(arg);
    if (!path.is_absolute()) path = fsPath(workingDir) / path;
    // Normalised as text alone, without resolving links: "../a.pdf" from "/home/u/docs" becomes
    // "/home/u/a.pdf".
    return utf8Path(path.lexically_normal());
}

bool hasControlCharacter(std::string_view text) {
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative, and Chinese
    // names would count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& workingDir) {
    CommandLine line;
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--version" || arg == "-v")) {
            // Help wins over version in either order, since version replaces only Open.
            if (line.action == Action::Open) line.action = Action::Version;
        } else if (options && (arg == "--help" || arg == "-h")) {
            line.action = Action::Help;
        } else if (options && arg.size() > 1 && arg.front() == '-') {
            // Ends parsing at once, dropping earlier paths and actions. A lone "-" is too short to
            // match and is taken as a path.
            return CommandLine{Action::Invalid, {}, "未知选项：" + arg};
        } else if (!arg.empty()) {
            line.paths.push_back(absoluteClean(arg, workingDir));
        }
    }
    if (line.action != Action::Open) line.paths.clear();
    return line;
}

std::string versionText(std::string_view version) {
    return "Tessavo发票打印助手 " + std::string(version) + "\n";
}

std::string helpText(std::string_view version) {
    return versionText(version) +
           "\n用法：tq-invoice [选项] [文件…]\n"
           "\n"
           "打开发票窗口，并导入所给的文件（PDF、图片、OFD、ZIP、XML 或文件夹），如同拖入窗口。\n"
           "窗口已打开时，文件交给已打开的窗口，不再打开第二个窗口。\n"
           "\n"
           "选项：\n"
           "  -h, --help     显示本帮助并退出\n"
           "  -v, --version  显示版本并退出\n"
           "  --             其后的参数都当作文件名\n";
}

std::string socketName(std::string_view userKey) {
    static const char* kHex = "0123456789abcdef";
    std::string name = "tq-invoice-";
    for (unsigned char c : userKey) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            // '%' is itself escaped, so different keys cannot give the same name: "a.b" ends in
            // "a%2eb".
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return name;
}

std::string encodeOpenRequest(const std::vector<std::string>& paths) {
    // Invalid UTF-8 becomes U+FFFD instead of throwing. JSON escapes newlines inside paths, so the
    // final one alone ends the message.
    return json{{"open", paths}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<std::vector<std::string>> decodeOpenRequest(std::string_view line) {
    static const Error kRefused("文件交接请求格式不对");
    if (line.size() > kMaxRequestBytes) return kRefused;
    // With exceptions off, malformed text gives a discarded value, which fails the is_object test
    // below.
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || request.size() != 1 || !request.contains("open")) return kRefused;
    const json& list = request["open"];
    if (!list.is_array() || list.size() > kMaxRequestPaths) return kRefused;
    std::vector<std::string> paths;
    for (const json& item : list) {
        if (!item.is_string()) return kRefused;
        const std::string& path = item.get_ref<const std::string&>();
        // One bad path refuses the whole request, so no partial list is returned.
        if (path.empty() || hasControlCharacter(path) || !fsPath(path).is_absolute()) return kRefused;
        paths.push_back(path);
    }
    return paths;
}

std::string encodeAck() { return "{\"ok\":true}\n"; }

bool isAck(std::string_view line) {
    json reply = json::parse(line, nullptr, false);
    return reply.is_object() && reply.size() == 1 && reply.contains("ok") && reply["ok"] == true;
}

}  // namespace tq::instance
