// The PowerShell hand-off as text: quoting, the fourteen-line script, its -EncodedCommand form, the
// arguments, and the program's full path and command line. Built the same on every platform, so
// checked here byte for byte.
#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/update/powershell.h"

namespace tq {
namespace {

// UTF-16LE bytes of a UTF-32 text, a code point above U+FFFF as its surrogate pair.
std::string utf16le(std::u32string_view text) {
    std::string out;
    const auto unit = [&out](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (char32_t c : text) {
        if (c > 0xFFFF) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// PowerShell ends a single-quoted string at U+0027 and at U+2018, U+2019, U+201A and U+201B; each is
// doubled (the same character twice). Brackets, wildcards, other quote-like characters and characters
// beyond the BMP stay exactly as they are.
TEST(PowerShellQuoting, DoublesEachOfTheFiveQuotesAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"C:\\Program Files\\Tessavo\\app.exe", "C:\\Program Files\\Tessavo\\app.exe"},
        {"C:\\Users\\O'Brien\\app.exe", "C:\\Users\\O''Brien\\app.exe"},
        {"''", "''''"},
        {"'新 建'", "''新 建''"},
        {"\u2018", "\u2018\u2018"},  // ‘ left single quotation mark
        {"\u2019", "\u2019\u2019"},  // ’ right single quotation mark
        {"\u201A", "\u201A\u201A"},  // ‚ single low-9 quotation mark
        {"\u201B", "\u201B\u201B"},  // ‛ single high-reversed-9 quotation mark
        {"D:\\张三\u2019s 工具\\app.exe", "D:\\张三\u2019\u2019s 工具\\app.exe"},
        {"a'\u2018\u2019\u201A\u201Bb", "a''\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201Bb"},
        {"\u2019\u2019", "\u2019\u2019\u2019\u2019"},
        // Their neighbours end nothing: U+2017, U+201C..U+201F, U+02BC, U+FF07, U+0060.
        {"\u2017\u201C\u201D\u201E\u201F\u02BC\uFF07`", "\u2017\u201C\u201D\u201E\u201F\u02BC\uFF07`"},
        // Brackets and wildcards are plain text inside the quotes; the script passes paths with -LiteralPath.
        {"C:\\[v2]\\*?\\app[1].exe", "C:\\[v2]\\*?\\app[1].exe"},
        {"[O'Brien]", "[O''Brien]"},
        // Beyond the BMP (four UTF-8 bytes each), whole: U+1F600, U+1D11E, U+20BB7, U+10FFFF.
        {"\U0001F600 \U0001D11E\U00020BB7\U0010FFFF", "\U0001F600 \U0001D11E\U00020BB7\U0010FFFF"},
        {"[\U0001F600]'\u2019\U0001D11E'\u201A", "[\U0001F600]''\u2019\u2019\U0001D11E''\u201A\u201A"},
        {"$env:TEMP `\"; & {x}", "$env:TEMP `\"; & {x}"},
        // Bytes that are not UTF-8 pass through; a quote character cut short is no quote.
        {"\xff\xe2\x80", "\xff\xe2\x80"},
        {"\xe2\x80\x98\xe2\x80", "\xe2\x80\x98\xe2\x80\x98\xe2\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapePowerShellSingleQuoted(in), out) << in;
}

TEST(PowerShellScript, FourteenLinesWithTheValuesInPlace) {
    EXPECT_EQ(fillPowerShellUpdateScript("C:\\T\\app.exe", "C:\\P\\O''Brien\\app.exe", "C:\\P\\O''Brien",
                                         "C:\\T\\update.log", 4242),
              "$ErrorActionPreference = 'Stop'\n"
              "$source = 'C:\\T\\app.exe'\n"
              "$target = 'C:\\P\\O''Brien\\app.exe'\n"
              "$workDir = 'C:\\P\\O''Brien'\n"
              "$logFile = 'C:\\T\\update.log'\n"
              "try {\n"
              "  while (Get-Process -Id 4242 -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }\n"
              "  Copy-Item -LiteralPath $source -Destination $target -Force\n"
              "  Start-Process -FilePath $target -WorkingDirectory $workDir\n"
              "  Remove-Item -LiteralPath $source -Force -ErrorAction SilentlyContinue\n"
              "  Add-Content -LiteralPath $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n"
              "} catch {\n"
              "  Add-Content -LiteralPath $logFile -Value ('更新失败: ' + $_.Exception.Message)\n"
              "}\n");
    EXPECT_EQ(powerShellUpdateArguments("QQA="),
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                        "-EncodedCommand", "QQA="}));
}

TEST(PowerShellEncoding, LittleEndianUTF16WithSurrogatePairs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"A", "QQA="},
        {"\n", "CgA="},
        {"é", "6QA="},                // U+00E9
        {"新", "sGU="},               // U+65B0, one unit
        {"😀", "PdgA3g=="},           // U+1F600: D83D DE00
        {"😀A", "PdgA3kEA"},
        {"\U00010000", "ANgA3A=="},   // the first beyond the BMP: D800 DC00
        {"\U0010FFFF", "/9v/3w=="},   // the last: DBFF DFFF
        {"\xff", "/f8="},             // not UTF-8: U+FFFD
        {"\xed\xa0\xbd", "/f/9//3/"}, // an encoded surrogate is not UTF-8: three times U+FFFD
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encodePowerShellCommand(in), out) << in;
}

TEST(PowerShellEncoding, FilledScriptDecodesBackByteForByte) {
    // All five quote characters, brackets, wildcards, blanks, Chinese and characters above U+FFFF.
    const std::u32string source = U"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\tq-auth-update-42\\新 版𝄞[1].exe";
    const std::u32string target = U"D:\\张 三\u2019s \u2018工具\u2019 \u201Ax\u201B\\𝌆 [*?]\\发票助手.exe";
    const std::u32string workDir = U"D:\\张 三\u2019s \u2018工具\u2019 \u201Ax\u201B\\𝌆 [*?]";
    const std::u32string logFile = U"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\tq-auth-update-42\\update.log";
    auto utf8 = [](const std::u32string& s) {
        std::string out;
        for (char32_t c : s) {
            if (c < 0x80) out += static_cast<char>(c);
            else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            else if (c < 0x10000)
                out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
            else
                out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        return out;
    };
    auto quote32 = [](std::u32string s) {
        std::u32string out;
        for (char32_t c : s) {
            out += c;
            if (c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B') out += c;
        }
        return out;
    };

    const std::string script = fillPowerShellUpdateScript(
        escapePowerShellSingleQuoted(utf8(source)), escapePowerShellSingleQuoted(utf8(target)),
        escapePowerShellSingleQuoted(utf8(workDir)), escapePowerShellSingleQuoted(utf8(logFile)), 4242);
    auto decoded = base64Decode(encodePowerShellCommand(script));
    ASSERT_TRUE(decoded) << decoded.error().message();

    // The template written out independently, in UTF-32.
    const std::u32string expected =
        U"$ErrorActionPreference = 'Stop'\n"
        U"$source = '" + quote32(source) + U"'\n"
        U"$target = '" + quote32(target) + U"'\n"
        U"$workDir = '" + quote32(workDir) + U"'\n"
        U"$logFile = '" + quote32(logFile) + U"'\n"
        U"try {\n"
        U"  while (Get-Process -Id 4242 -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }\n"
        U"  Copy-Item -LiteralPath $source -Destination $target -Force\n"
        U"  Start-Process -FilePath $target -WorkingDirectory $workDir\n"
        U"  Remove-Item -LiteralPath $source -Force -ErrorAction SilentlyContinue\n"
        U"  Add-Content -LiteralPath $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n"
        U"} catch {\n"
        U"  Add-Content -LiteralPath $logFile -Value ('更新失败: ' + $_.Exception.Message)\n"
        U"}\n";
    EXPECT_EQ(*decoded, utf16le(expected));
    // No byte-order mark, the final line feed included, U+1D11E whole (D834 DD1E) before "[1].exe", and
    // the target's line exactly as PowerShell reads it.
    EXPECT_EQ(decoded->substr(0, 2), std::string("$\0", 2));
    EXPECT_EQ(decoded->substr(decoded->size() - 2), std::string("\n\0", 2));
    EXPECT_NE(decoded->find(std::string("\x34\xd8\x1e\xdd[\0" "1\0]\0.\0e\0x\0e\0", 18)), std::string::npos);
    EXPECT_NE(decoded->find(utf16le(U"$target = 'D:\\张 三\u2019\u2019s \u2018\u2018工具\u2019\u2019 "
                                    U"\u201A\u201Ax\u201B\u201B\\𝌆 [*?]\\发票助手.exe'\n")),
              std::string::npos);
}

TEST(PowerShellProgram, FullPathUnderTheSystemFolder) {
    EXPECT_EQ(powerShellProgramPath("C:\\Windows\\System32"), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(powerShellProgramPath("C:\\Windows\\system32\\"), "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(powerShellProgramPath("D:\\视窗 [x]\\System32"), "D:\\视窗 [x]\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(powerShellProgramPath(""), "") << "no folder, no program";
}

TEST(PowerShellProgram, CommandLineQuotesTheProgramAndKeepsEachArgumentWhole) {
    EXPECT_EQ(windowsCommandLine("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                 powerShellUpdateArguments("QQA=")),
              "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -ExecutionPolicy Bypass "
              "-WindowStyle Hidden -EncodedCommand QQA=");
    EXPECT_EQ(windowsCommandLine("C:\\Program Files\\p.exe", {}), "\"C:\\Program Files\\p.exe\"");
    // As CommandLineToArgvW reads them back: backslashes are literal unless a quote follows them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b c", "\"a\\\\b c\""},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(windowsCommandLine("p", {arg}), "\"p\" " + quoted) << arg;
}

}  // namespace
}  // namespace tq
