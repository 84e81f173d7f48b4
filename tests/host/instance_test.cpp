// What a start is asked to do (the command line), the socket's name per user, and the hand-off
// message between two starts: its shape is checked whole, and only absolute paths pass.
#include <string>
#include <vector>

#include "core/instance/instance.h"
#include "host_test_support.h"

namespace tq::test {
namespace {

using instance::Action;

// Each row is parsed as if started in /home/u, and relative names come back absolute and tidied.
// For example, "../发票 3月/a.pdf" climbs out of /home/u to /home/发票 3月/a.pdf, and "./x/./y.zip"
// loses its dots.
TEST(CommandLine, ActionsAndPaths) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::vector<std::string> paths;
    };
    // After "--" nothing is an option any more, so "--help" there becomes the file /home/u/--help.
    // Rows that end in Version, Help or Invalid expect an empty path list even where a.pdf was
    // given.
    const std::vector<Case> cases = {
        {{}, Action::Open, {}},
        {{"a.pdf", "/tmp/b.ofd"}, Action::Open, {"/home/u/a.pdf", "/tmp/b.ofd"}},
        {{"../发票 3月/a.pdf", "./x/./y.zip"}, Action::Open, {"/home/发票 3月/a.pdf", "/home/u/x/y.zip"}},
        {{"--", "-a.pdf", "--help"}, Action::Open, {"/home/u/-a.pdf", "/home/u/--help"}},
        {{""}, Action::Open, {}},  // an empty argument names no file
        {{"--version"}, Action::Version, {}},
        {{"-v", "a.pdf"}, Action::Version, {}},
        {{"a.pdf", "--help", "--version"}, Action::Help, {}},  // help wins, whatever the order
        {{"-h"}, Action::Help, {}},
        {{"--print", "a.pdf"}, Action::Invalid, {}},
    };
    for (const Case& c : cases) {
        const instance::CommandLine line = instance::parseCommandLine(c.args, "/home/u");
        EXPECT_EQ(line.action, c.action) << testing::PrintToString(c.args);
        EXPECT_EQ(line.paths, c.paths) << testing::PrintToString(c.args);
    }
    // The message has to name the option that was not understood.
    EXPECT_EQ(instance::parseCommandLine({"--print"}, "/").error, "未知选项：--print");
}

// Help must begin with the exact version text: rfind with position 0 can match only at the very
// start, so a result of 0 means a prefix.
TEST(CommandLine, HelpAndVersionNameTheVersion) {
    EXPECT_EQ(instance::versionText("26.6.9"), "Tessavo发票打印助手 26.6.9\n");
    const std::string help = instance::helpText("26.6.9");
    EXPECT_EQ(help.rfind(instance::versionText("26.6.9"), 0), 0u);
    EXPECT_NE(help.find("用法：tq-invoice [选项] [文件…]"), std::string::npos);
}

// Letters, digits, "_" and "-" stay as they are, and the other bytes in these rows turn into "%"
// and two lowercase hex digits. Escaping works on UTF-8 bytes, so 张 gives three groups, %e5%bc%a0.
// Dots and slashes are escaped too, which keeps "../../x" a single name.
TEST(InstanceSocket, OneNamePerUserNothingOutsideIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1000", "tq-invoice-1000"},
        {"0", "tq-invoice-0"},
        {"Zhang_San-2", "tq-invoice-Zhang_San-2"},
        {"../../x", "tq-invoice-%2e%2e%2f%2e%2e%2fx"},
        {"张", "tq-invoice-%e5%bc%a0"},
        {"a b\\c", "tq-invoice-a%20b%5cc"},
    };
    for (const auto& [user, name] : cases) EXPECT_EQ(instance::socketName(user), name) << user;
    EXPECT_NE(instance::socketName("1000"), instance::socketName("1001"));
}

TEST(HandOffMessage, RoundTripAndAck) {
    // The lists cover no paths at all, quotes and a backslash that JSON must escape, and a
    // character beyond the 16-bit range.
    const std::vector<std::vector<std::string>> lists = {
        {}, {"/tmp/a.pdf"}, {"/home/u/发票 \"3月\"/a.pdf", "/tmp/b\\c.ofd", "/x/𠮷.zip"}};
    for (const auto& paths : lists) {
        const std::string line = instance::encodeOpenRequest(paths);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the names hold
        // The decoder is given the line without its closing newline, so the last byte is cut off
        // first.
        Result<std::vector<std::string>> back = instance::decodeOpenRequest(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, paths);
    }
    EXPECT_TRUE(instance::isAck(instance::encodeAck().substr(0, instance::encodeAck().size() - 1)));
    // Only an object holding exactly "ok": true counts: the number 1, a bare array and an
    // additional key are all turned down.
    for (const char* reply : {"", "{}", "{\"ok\":false}", "{\"ok\":1}", "[true]", "{\"ok\":true,\"x\":1}"})
        EXPECT_FALSE(instance::isAck(reply)) << reply;
}

TEST(HandOffMessage, AnythingElseIsRefusedWhole) {
    // One bad entry spoils the whole list, as in the row with a valid path followed by 1. In the
    // last row the filler alone is kMaxRequestBytes long, so the line is over the limit.
    const std::vector<std::string> refused = {
        "",
        "open /tmp/a.pdf",
        "[\"/tmp/a.pdf\"]",
        "{\"open\":\"/tmp/a.pdf\"}",
        "{\"open\":[\"/tmp/a.pdf\"],\"run\":\"sh\"}",  // nothing besides the list
        "{\"open\":[\"/tmp/a.pdf\",1]}",
        "{\"open\":[\"a.pdf\"]}",                     // relative: whose working folder?
        "{\"open\":[\"\"]}",
        "{\"open\":[\"/tmp/a\\n.pdf\"]}",             // control characters
        "{\"open\":[\"/tmp/a.pdf\"]",                 // cut short
        "{\"open\":[\"/tmp/a.pdf\"]} {}",
        "{\"open\":[\"/tmp/" + std::string(instance::kMaxRequestBytes, 'a') + "\"]}",
    };
    for (const std::string& line : refused) {
        // The assertion must stop the test before error() is read from a result that holds paths.
        // The line is cut to 80 bytes because the oversized row would flood the failure output.
        Result<std::vector<std::string>> paths = instance::decodeOpenRequest(line);
        ASSERT_FALSE(paths) << line.substr(0, 80);
        EXPECT_EQ(paths.error().message(), "文件交接请求格式不对");
    }
    std::string many = "{\"open\":[";
    // The loop runs up to and including kMaxRequestPaths, giving one entry too many; the first
    // entry gets no comma.
    for (std::size_t i = 0; i <= instance::kMaxRequestPaths; ++i) many += (i ? ",\"/a\"" : "\"/a\"");
    EXPECT_FALSE(instance::decodeOpenRequest(many + "]}"));
}

}  // namespace
}  // namespace tq::test
