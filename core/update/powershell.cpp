// Building the PowerShell hand-off: the script is fixed text, every path goes in single-quoted with its
// quote characters doubled and is only ever used as a literal path, and the whole script travels
// UTF-16LE + base64 so no command-line quoting applies.
#include "core/update/powershell.h"

#include "core/base/base64.h"

namespace tq {

std::string escapePowerShellSingleQuoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8. E2 only ever starts a sequence, so these three
        // bytes are never the tail of another character.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
            static_cast<unsigned char>(value[i + 1]) == 0x80 && static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
            const std::string_view quote = value.substr(i, 3);
            out += quote;
            out += quote;
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// Next code point of UTF-8 text at `i` (advanced past it); malformed input gives U+FFFD for one byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

}  // namespace

std::string encodePowerShellCommand(std::string_view script) {
    std::string units;
    units.reserve(script.size() * 2);
    const auto unit = [&units](char32_t u) {
        units += static_cast<char>(u & 0xFF);
        units += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t i = 0; i < script.size();) {
        const char32_t cp = nextCodePoint(script, i);
        if (cp > 0xFFFF) {
            // A path may hold characters beyond the BMP; they arrive whole, as a surrogate pair.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return base64Encode(units);
}

std::string fillPowerShellUpdateScript(std::string_view quotedSource, std::string_view quotedTarget,
                                       std::string_view quotedWorkDir, std::string_view quotedLogFile,
                                       int64_t processID) {
    std::string s;
    s += "$ErrorActionPreference = 'Stop'\n";
    s += "$source = '" + std::string(quotedSource) + "'\n";
    s += "$target = '" + std::string(quotedTarget) + "'\n";
    s += "$workDir = '" + std::string(quotedWorkDir) + "'\n";
    s += "$logFile = '" + std::string(quotedLogFile) + "'\n";
    s += "try {\n";
    s += "  while (Get-Process -Id " + std::to_string(processID) +
         " -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }\n";
    // -LiteralPath: with -Path, "[", "]", "*" and "?" in a path would be read as wildcards.
    s += "  Copy-Item -LiteralPath $source -Destination $target -Force\n";
    s += "  Start-Process -FilePath $target -WorkingDirectory $workDir\n";
    s += "  Remove-Item -LiteralPath $source -Force -ErrorAction SilentlyContinue\n";
    s += "  Add-Content -LiteralPath $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n";
    s += "} catch {\n";
    s += "  Add-Content -LiteralPath $logFile -Value ('更新失败: ' + $_.Exception.Message)\n";
    s += "}\n";
    return s;
}

std::vector<std::string> powerShellUpdateArguments(const std::string& encodedScript) {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-EncodedCommand", encodedScript};
}

std::string powerShellProgramPath(std::string_view systemFolder) {
    if (systemFolder.empty()) return {};
    std::string path(systemFolder);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path + "WindowsPowerShell\\v1.0\\powershell.exe";
}

namespace {

// One argument as CommandLineToArgvW reads it back: backslashes are literal except before a quote,
// where 2n of them stand for n and an escaped quote follows.
std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out += '"';
    return out;
}

}  // namespace

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = "\"" + std::string(program) + "\"";
    for (const std::string& a : arguments) line += " " + quoteWindowsArgument(a);
    return line;
}

}  // namespace tq
