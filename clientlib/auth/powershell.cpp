// Building the PowerShell hand-off: the script is fixed text, every path goes in single-quoted with its
// apostrophes doubled, and the whole script travels UTF-16LE + base64 so no command-line quoting applies.
#include "clientlib/auth/powershell.h"

#include "clientlib/auth/base64.h"

namespace tq {

// Turns paths and a process id into the argument list for a PowerShell run that swaps in an
// update. Paths must pass through escapePowerShellSingleQuoted first, because
// fillPowerShellUpdateScript sets them between single quotes unchanged. The finished script then
// goes through encodePowerShellCommand, and powerShellUpdateArguments places that text right after
// -EncodedCommand. The functions share no state and start nothing themselves.
std::string escapePowerShellSingleQuoted(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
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
        // Just the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E4
        // 41 42 gives U+FFFD, then "A" and "B".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
    // Surrogate values are not characters and are refused too.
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
    for (size_t i = 0; i < script.size();) {
        char32_t cp = nextCodePoint(script, i);
        if (cp > 0xFFFF) cp = U'?';  // one unit per code point, never a surrogate pair
        // Low byte first: U+66F4 is stored as F4 66.
        units += static_cast<char>(cp & 0xFF);
        units += static_cast<char>((cp >> 8) & 0xFF);
    }
    return base64Encode(units);
}

std::string fillPowerShellUpdateScript(std::string_view quotedSource, std::string_view quotedTarget,
                                       std::string_view quotedWorkDir, std::string_view quotedLogFile,
                                       int64_t processID) {
    std::string s;
    // Turns cmdlet errors into exceptions, so a failed copy goes to the catch block and $target is
    // not started.
    s += "$ErrorActionPreference = 'Stop'\n";
    s += "$source = '" + std::string(quotedSource) + "'\n";
    s += "$target = '" + std::string(quotedTarget) + "'\n";
    s += "$workDir = '" + std::string(quotedWorkDir) + "'\n";
    s += "$logFile = '" + std::string(quotedLogFile) + "'\n";
    s += "try {\n";
    // The copy waits until this process has gone. SilentlyContinue overrides 'Stop' here: a
    // missing process yields nothing and ends the loop instead of raising an error.
    s += "  while (Get-Process -Id " + std::to_string(processID) +
         " -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }\n";
    s += "  Copy-Item -Path $source -Destination $target -Force\n";
    s += "  Start-Process -FilePath $target -WorkingDirectory $workDir\n";
    // A leftover $source is tolerated: the new program is already started, so success is still
    // logged.
    s += "  Remove-Item -Path $source -Force -ErrorAction SilentlyContinue\n";
    s += "  Add-Content -Path $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n";
    s += "} catch {\n";
    s += "  Add-Content -Path $logFile -Value ('更新失败: ' + $_.Exception.Message)\n";
    s += "}\n";
    return s;
}

std::vector<std::string> powerShellUpdateArguments(const std::string& encodedScript) {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-EncodedCommand", encodedScript};
}

}  // namespace tq
