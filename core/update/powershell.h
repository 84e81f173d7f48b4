#pragma once
// The update hand-off script for PowerShell: quoting, the filled script, its encoded form and the
// argument list. Plain functions, no state; built the same on every platform.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// Makes a value safe between single quotes in a PowerShell script. PowerShell ends a single-quoted
// string at any of five quote characters: U+0027 and the typographic U+2018, U+2019, U+201A, U+201B.
// Each of them is doubled (the same character twice stands for one literal); nothing else changes.
std::string escapePowerShellSingleQuoted(std::string_view value);

// The script as PowerShell's -EncodedCommand takes it: UTF-16LE (a code point above U+FFFF as its
// surrogate pair), then standard base64. A byte that is not valid UTF-8 counts as U+FFFD.
std::string encodePowerShellCommand(std::string_view script);

// The fourteen-line hand-off script with the four paths (already quoted) and the process id filled in.
std::string fillPowerShellUpdateScript(std::string_view quotedSource, std::string_view quotedTarget,
                                       std::string_view quotedWorkDir, std::string_view quotedLogFile,
                                       int64_t processID);

// The seven arguments for "powershell.exe" that run an encoded script hidden.
std::vector<std::string> powerShellUpdateArguments(const std::string& encodedScript);

// Where Windows PowerShell lives under the system folder (what GetSystemDirectoryW reports, UTF-8):
// "<folder>\WindowsPowerShell\v1.0\powershell.exe". It is started by this full path, never looked up
// through the program search path. Empty when the folder is empty.
std::string powerShellProgramPath(std::string_view systemFolder);

// A Windows command line: the program in double quotes (a Windows path holds no quote), then each
// argument as CommandLineToArgvW and the C runtime read it back: bare when it holds no blank, tab,
// line break or quote and is not empty, else quoted with its backslashes and quotes escaped.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace tq
