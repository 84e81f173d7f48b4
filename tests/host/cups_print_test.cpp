// A print to a printer the print service does not know, or with no printer named, fails with the
// reason in Chinese instead of being handed to Qt's engine, which would end it quietly, printed
// nowhere (or on the default printer). No scheduler listens at the address given here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "host_test_support.h"
#include "shell/cups_print.h"

namespace tq::test {
namespace {

// A loopback port nothing listens on: bound, then closed.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(CupsPrintTest, APrinterTheServiceDoesNotKnowIsAFailureInChinese) {
    const std::string server = "127.0.0.1:" + std::to_string(closedPort());
    // Put back however the test ends, for the tests after it.
    const struct ServerFor {
        std::optional<std::string> old;
        explicit ServerFor(const std::string& server) {
            if (const char* v = std::getenv("CUPS_SERVER")) old = v;
            setenv("CUPS_SERVER", server.c_str(), 1);
        }
        ~ServerFor() {
            if (old) setenv("CUPS_SERVER", old->c_str(), 1);
            else unsetenv("CUPS_SERVER");
        }
    } serverFor(server);
    for (const char* name : {"tq-no-such-printer", ""}) {
        SCOPED_TRACE(name);
        CupsJobOptions options;
        options.destination = name;
        Result<CupsOutcome> sent = printThroughCups("%PDF-1.7\n", options, [] { return false; });
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "打印失败：找不到这台打印机");
    }
}

TEST(CupsPrintTest, ThePrintServicesReasonsReadInChinese) {
    const std::pair<std::string, std::string> cases[] = {
        {"media-empty-error", "打印失败：打印机缺纸"},
        {"media-jam-warning", "打印失败：打印机卡纸"},
        {"paused", "打印失败：打印机已暂停"},
        {"cups-missing-filter", "打印失败：缺少这台打印机的驱动程序"},
        {"something-new-report", "打印失败：打印机报告了错误"},
    };
    for (const auto& [keyword, text] : cases) EXPECT_EQ(cupsReasonText(keyword), text) << keyword;
}

}  // namespace
}  // namespace tq::test
