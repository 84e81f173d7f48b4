#pragma once
// The update hand-off script for PowerShell: quoting, the filled script, its encoded form and the
// argument list. Plain functions, no state; built the same on every platform.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// Makes a value safe between single quotes in a PowerShell script: every apostrophe is doubled.
std::string escapePowerShellSingleQuoted(std::string_view value);

// The script as PowerShell's -EncodedCommand takes it: each code point as one UTF-16LE unit (code
// points above U+FFFF become "?"), then standard base64. A byte that is not valid UTF-8 counts as U+FFFD.
std::string encodePowerShellCommand(std::string_view script);

// The fourteen-line hand-off script with the four paths (already quoted) and the process id filled in.
std::string fillPowerShellUpdateScript(std::string_view quotedSource, std::string_view quotedTarget,
                                       std::string_view quotedWorkDir, std::string_view quotedLogFile,
                                       int64_t processID);

// The seven arguments for "powershell.exe" that run an encoded script hidden.
std::vector<std::string> powerShellUpdateArguments(const std::string& encodedScript);

}  // namespace tq
