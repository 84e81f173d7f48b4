// Fetching a remote image as a data URL from a loopback server: address rules, status and content type
// rules, the size cap, redirects and both time limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/base/base64.h"
#include "host_test_support.h"
#include "scripted_shell.h"
#include "slow_lookup.h"

namespace tq::test {
namespace {

// The explicit length of 16 keeps the NUL bytes: built from the bare literal, the string would end
// after the first 8. With "pixels" appended the body is 22 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

// Answers one connection with fixed bytes. cpp-httplib always writes a Content-Type header; this one
// can leave it out.
class RawOneShotServer {
public:
    // The address leaves the port at 0, so the system picks a free one and getsockname reads it
    // back for url(). The socket listens before the thread starts, so a client may connect as soon
    // as the constructor returns, even if accept has not been reached yet.
    explicit RawOneShotServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            std::string request;
            char buf[4096];
            // Reads up to the blank line that ends the request head. No body is awaited, so this
            // suits requests such as GET; a closed or failed connection ends the loop too.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            ::write(conn, response_.data(), response_.size());
            ::close(conn);
        });
    }
    // The shutdown wakes an accept that is still blocked because no client came; without it the
    // join would hang. The descriptor is closed only after the join, when the thread no longer
    // uses it.
    ~RawOneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// SetUp registers the routes, starts the server and then the app; each test fetches through the
// app and compares the data URL or the error text. The two slow routes wait on `released`, which
// TearDown sets before it stops anything.
class RemoteImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        s.Get("/png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
        s.Get(R"(/typed/([\w-]+))", [](const httplib::Request& req, httplib::Response& res) {
            static const std::map<std::string, std::string> types = {
                {"upper-jpeg", "IMAGE/JPEG"},  {"png-charset", "image/png; charset=binary"},
                {"blank", " "},               {"html", "text/html"},
                {"octets", "application/octet-stream"}};
            res.set_content(kPng, types.at(req.matches[1]));
        });
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content(kPng, "image/png");
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/png", 302); });
        // Each hop leads to the next number, /loop/0 to /loop/1 and so on, so the chain has no end
        // and only the client can stop it.
        s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 307);
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string body(12 * 1024 * 1024, '\0');
            // The second term shifts the pattern by one every 4096 bytes, so a lost or repeated
            // block shows. Byte 4095 is 28665 mod 256 = 249 and byte 4096 is 28673 mod 256 = 1;
            // without the shift it would be 0.
            for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
            res.set_content(body, "image/png");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
        // Answers only after the time limit.
        s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
            // Twelve seconds lie beyond the fetch's 10 s limit, and TearDown cuts the wait short.
            waitUntilReleased(std::chrono::seconds(12));
            res.set_content(kPng, "image/png");
        });
        // Sends the head and the first bytes, then stalls.
        s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
            // The provider is called again with the offset reached so far. The first call sends
            // 1000 of the 100000 announced bytes; the second, at offset 1000, stalls and then
            // returns false, which breaks the reply off. The client thus has its status and type
            // and fails while reading the body.
            res.set_content_provider(100000, "image/png", [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) {
                    std::string first(1000, 'x');
                    sink.write(first.data(), first.size());
                    return true;
                }
                waitUntilReleased(std::chrono::seconds(12));
                return false;
            });
        });
        server.start();
        // Set before startup, so that service calls made from then on go to the loopback
        // interface.
        app.overrideServiceURL("http://127.0.0.1:9");
        app.startup(shell);
    }
    void TearDown() override {
        // Comes first so that handlers still waiting return within about 50 ms and do not hold up
        // the server's stop.
        released = true;
        app.shutdown(shell);
        server.stop();
    }

    void waitUntilReleased(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!released && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string url(const std::string& path) const { return server.url() + path; }

    ScopedConfigHome home;
    LoopbackServer server;
    ScriptedShell shell;
    App app;
    // Atomic because the test thread sets it while server threads poll it.
    std::atomic<bool> released{false};
};

TEST_F(RemoteImageTest, AddressesAreCheckedBeforeAnythingIsFetched) {
    struct Case {
        std::string address;
        std::string message;  // a prefix for messages that carry a cause
    };
    const Case cases[] = {
        {"", "图片地址不能为空"},
        {" \t\u3000 ", "图片地址不能为空"},
        {"ftp://127.0.0.1/a.png", "图片地址协议不支持"},
        {"data:image/png;base64,AAAA", "图片地址协议不支持"},
        {"127.0.0.1/a.png", "图片地址协议不支持"},
        {"example.com/qr.png", "图片地址协议不支持"},
        {"http://[::1/a.png", "图片地址不合法: "},
        {"http://host:port/a.png", "图片地址不合法: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = app.FetchRemoteImageDataURL(c.address);
        ASSERT_FALSE(r);
        // A message ending in a space is a prefix: the text must start with it and go on with a
        // cause. The others must match in full.
        if (c.message.back() == ' ') {
            EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
            EXPECT_GT(r.error().message().size(), c.message.size());
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteImageTest, SuccessfulFetchesGiveDataURLs) {
    const std::string png64 = base64Encode(kPng);
    struct Case {
        std::string address;
        std::string expected;
    };
    // Blanks around the address are dropped and the scheme may be in capitals. The content type
    // goes into the data URL as sent, with its case and parameters, and after a redirect the
    // target's type and body count.
    const Case cases[] = {
        {"  " + url("/png") + " \n", "data:image/png;base64," + png64},
        {"HTTP://127.0.0.1:" + std::to_string(server.port()) + "/png", "data:image/png;base64," + png64},
        {url("/typed/blank"), "data:image/png;base64," + png64},  // a blank type counts as none
        {url("/typed/upper-jpeg"), "data:IMAGE/JPEG;base64," + png64},
        {url("/typed/png-charset"), "data:image/png; charset=binary;base64," + png64},
        {url("/redirect"), "data:image/png;base64," + png64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = app.FetchRemoteImageDataURL(c.address);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }

    // With no Content-Type at all the result is image/png, the same as for a blank one. This
    // server answers a single connection, so each fetch needs a new one.
    RawOneShotServer noType("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPng.size()) +
                            "\r\nConnection: close\r\n\r\n" + kPng);
    auto r = app.FetchRemoteImageDataURL(noType.url("/qr"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "data:image/png;base64," + png64);
}

TEST_F(RemoteImageTest, RefusedResponses) {
    struct Case {
        std::string path;
        std::string message;
    };
    // The status route sends the PNG bytes with an image type, so the status alone is the reason
    // for the refusal. Even 201 is refused here.
    const Case cases[] = {
        {"/typed/html", "远程内容不是图片"},
        {"/typed/octets", "远程内容不是图片"},
        {"/status/204", "图片服务返回异常状态: 204"},
        {"/status/304", "图片服务返回异常状态: 304"},
        {"/status/201", "图片服务返回异常状态: 201"},
        {"/status/404", "图片服务返回异常状态: 404"},
        {"/empty", "图片内容为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = app.FetchRemoteImageDataURL(url(c.path));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // An endless redirect chain counts as a failed download, like the refused connection below;
    // the cause after the prefix is left open.
    auto loop = app.FetchRemoteImageDataURL(url("/loop/0"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message().rfind("下载图片失败: ", 0), 0u) << loop.error().message();

    const RefusingPort nobody;
    auto refused = app.FetchRemoteImageDataURL("http://" + nobody.hostPort() + "/png");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("下载图片失败: ", 0), 0u) << refused.error().message();
}

TEST_F(RemoteImageTest, LargeImageIsCutAtEightMiB) {
    auto r = app.FetchRemoteImageDataURL(url("/big"));
    ASSERT_TRUE(r) << r.error().message();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(r->rfind(prefix, 0), 0u);
    auto bytes = base64Decode(r->substr(prefix.size()));
    ASSERT_TRUE(bytes);
    // The 12 MiB body is shortened and still counts as a success, so the result must hold exactly
    // the first 8 MiB.
    ASSERT_EQ(bytes->size(), 8u * 1024 * 1024);
    // Checks both ends and the two sides of the first 4096-byte step, where the pattern shifts.
    for (size_t i : {size_t{0}, size_t{4095}, size_t{4096}, bytes->size() - 1}) {
        EXPECT_EQ((*bytes)[i], static_cast<char>(i * 7 + i / 4096)) << i;
    }
}

// Both limits at once, to wait ten seconds only once.
TEST_F(RemoteImageTest, SlowServersHitTheTimeLimit) {
    // The placeholder error makes a fetch that never stored its result fail the prefix checks.
    // Each thread writes only its own variable, and both are joined before either is read.
    Result<std::string> noHead = Error("not run");
    Result<std::string> noBody = Error("not run");
    std::thread a([&] { noHead = app.FetchRemoteImageDataURL(url("/slow-head")); });
    std::thread b([&] { noBody = app.FetchRemoteImageDataURL(url("/slow-body")); });
    a.join();
    b.join();
    ASSERT_FALSE(noHead);
    EXPECT_EQ(noHead.error().message().rfind("下载图片失败: ", 0), 0u) << noHead.error().message();
    ASSERT_FALSE(noBody);
    EXPECT_EQ(noBody.error().message().rfind("读取图片数据失败: ", 0), 0u) << noBody.error().message();
}

// Slow: a name lookup that does not end in time ends the fetch at the 10 s limit. The lookup is held
// (at most 60 s) until the test lets it go after the fetch returned; a fetch that waited for the lookup
// to end would only return once it had, so the lookup would no longer be pending.
TEST_F(RemoteImageTest, NameLookupThatDoesNotEndInTime) {
    SlowLookup lookup;
    Result<std::string> r = app.FetchRemoteImageDataURL(std::string("http://") + SlowLookup::kHost + "/qr.png");
    // Must be read before release(), after which the lookup may end and the answer would mean
    // nothing. The release in turn comes before the assertions, since a failing ASSERT leaves the
    // test at once.
    const bool stillPending = lookup.pending();
    lookup.release();
    if (!lookup.called()) TQ_SKIP_WHEN_MISSING("this libcurl looks names up without getaddrinfo");
    ASSERT_FALSE(r);
    EXPECT_TRUE(stillPending) << "the fetch waited for the name lookup to end: " << r.error().message();
    EXPECT_EQ(r.error().message().rfind("下载图片失败: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace tq::test
