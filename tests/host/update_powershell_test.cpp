// The PowerShell hand-off as text: quoting, the fourteen-line script, its -EncodedCommand form and the
// arguments. Built the same on every platform, so checked here byte for byte.
#include <gtest/gtest.h>

#include "clientlib/auth/base64.h"
#include "clientlib/auth/powershell.h"

namespace tq {
namespace {

// UTF-16LE bytes of a UTF-32 text, each code point one unit, those above U+FFFF as "?".
std::string utf16leOneUnitEach(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        const char32_t u = c > 0xFFFF ? U'?' : c;
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

TEST(PowerShellQuoting, DoublesApostrophesAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"C:\\Program Files\\Tessavo\\app.exe", "C:\\Program Files\\Tessavo\\app.exe"},
        {"C:\\Users\\O'Brien\\app.exe", "C:\\Users\\O''Brien\\app.exe"},
        {"''", "''''"},
        {"'新 建'", "''新 建''"},
        {"$env:TEMP `\"; & {x}", "$env:TEMP `\"; & {x}"},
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
              "  Copy-Item -Path $source -Destination $target -Force\n"
              "  Start-Process -FilePath $target -WorkingDirectory $workDir\n"
              "  Remove-Item -Path $source -Force -ErrorAction SilentlyContinue\n"
              "  Add-Content -Path $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n"
              "} catch {\n"
              "  Add-Content -Path $logFile -Value ('更新失败: ' + $_.Exception.Message)\n"
              "}\n");
    EXPECT_EQ(powerShellUpdateArguments("QQA="),
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                        "-EncodedCommand", "QQA="}));
}

TEST(PowerShellEncoding, OneLittleEndianUnitPerCodePoint) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"A", "QQA="},
        {"\n", "CgA="},
        {"é", "6QA="},                 // U+00E9
        {"新", "sGU="},                // U+65B0, one unit
        {"😀", "PwA="},               // U+1F600 becomes "?"
        {"\xff", "/f8="},              // not UTF-8: U+FFFD
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encodePowerShellCommand(in), out) << in;
}

TEST(PowerShellEncoding, FilledScriptDecodesBackByteForByte) {
    // Apostrophes, blanks, Chinese and a character above U+FFFF in every path.
    const std::u32string source = U"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\tq-auth-update-42\\新 版𝄞.exe";
    const std::u32string target = U"D:\\张 三's 工具\\𝌆\\发票助手.exe";
    const std::u32string workDir = U"D:\\张 三's 工具\\𝌆";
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
            if (c == U'\'') out += U'\'';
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
        U"  Copy-Item -Path $source -Destination $target -Force\n"
        U"  Start-Process -FilePath $target -WorkingDirectory $workDir\n"
        U"  Remove-Item -Path $source -Force -ErrorAction SilentlyContinue\n"
        U"  Add-Content -Path $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n"
        U"} catch {\n"
        U"  Add-Content -Path $logFile -Value ('更新失败: ' + $_.Exception.Message)\n"
        U"}\n";
    EXPECT_EQ(*decoded, utf16leOneUnitEach(expected));
    // No byte-order mark, the final line feed included, and "?" where the characters above U+FFFF were.
    EXPECT_EQ(decoded->substr(0, 2), std::string("$\0", 2));
    EXPECT_EQ(decoded->substr(decoded->size() - 2), std::string("\n\0", 2));
    EXPECT_NE(decoded->find(std::string("?\0.\0e\0x\0e\0", 10)), std::string::npos);
}

}  // namespace
}  // namespace tq
