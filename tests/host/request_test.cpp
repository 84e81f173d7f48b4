// The request layer against a real HTTP server on the loopback interface.
#include <condition_variable>

#include "core/service/api_client.h"
#include "host_test_support.h"
#include "slow_lookup.h"

namespace tq::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ClientConfig configFor(const std::string& base) { return ClientConfig{"fp", base, "tq_auth", "26.6.9"}; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A test registers its routes, starts the server and sends requests through an APIClient built on
// the server's address. The server records what it saw, so tests can check both sides of an
// exchange.
class RequestTest : public ::testing::Test {
protected:
    // The server stops here, after a held reply is let go: no handler runs on once the test is over.
    void TearDown() override {
        releaseHeldReplies();
        srv.stop();
    }

    // The handler captures copies, because it runs on a server thread after serve() has returned.
    // An empty body is left unset, so that reply carries no content type either.
    void serve(const std::string& path, int status, std::string body, std::string type = "application/json") {
        srv.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!body.empty()) res.set_content(body, type.c_str());
        });
    }
    // Holds a handler until the test lets it go (at teardown at the latest), but never beyond `limit`.
    void holdReply(std::chrono::seconds limit) {
        std::unique_lock lock(holdMu);
        // The predicate makes a wait that starts after the release return at once and ignores
        // spurious wake-ups. Running into the limit is no error: the handler simply goes on.
        holdCv.wait_for(lock, limit, [this] { return released; });
    }
    void releaseHeldReplies() {
        {
            // The flag changes under the mutex, so a handler cannot check it, miss the
            // notification and then sleep on until its limit.
            std::lock_guard lock(holdMu);
            released = true;
        }
        holdCv.notify_all();
    }

    ScopedConfigHome home;
    // What handlers use is declared before the server, so it outlives the server's last handler.
    std::mutex holdMu;
    std::condition_variable holdCv;
    // Guarded by holdMu. It is never set back, so after one release later holds in the same test
    // do not wait.
    bool released = false;
    LoopbackServer srv;
};

TEST_F(RequestTest, TrailingSlashesOfTheBaseAddressAreDropped) {
    serve("/svc/api/v1/ping", 200, R"({"ok":true})");
    srv.start();
    // With the suffix "///" the base ends in "/svc///" and the request must still go to
    // /svc/api/v1/ping, the only route there is.
    for (const std::string suffix : {"", "/", "///"}) {
        SCOPED_TRACE("base suffix '" + suffix + "'");
        APIClient client(configFor(srv.url() + "/svc" + suffix));
        json reply;
        Error e = client.requestJSONWithContext("GET", "/api/v1/ping", nullptr, &reply);
        ASSERT_FALSE(e) << e.message();
        EXPECT_EQ(reply, json({{"ok", true}}));
    }
    for (const SeenRequest& r : srv.requests()) EXPECT_EQ(r.path, "/svc/api/v1/ping");
    // Without this count the loop above would also pass on an empty list.
    EXPECT_EQ(srv.requests().size(), 3u);
}

TEST_F(RequestTest, SuccessfulReplies) {
    struct Case {
        int status;
        std::string body;
        json expected;  // the reply record afterwards
    };
    // An empty or blank body must leave the caller's record as it was. Any other body here
    // replaces the record as a whole, so "keep" is gone from the last two expected values.
    const json untouched = {{"keep", "me"}};
    const std::vector<Case> cases = {
        {204, "", untouched},
        {200, " \n\t\r ", untouched},
        {200, R"({"sessionId":"s1","expiresIn":120})", {{"sessionId", "s1"}, {"expiresIn", 120}}},
        {201, R"(  {"a":[1,2]}  )", {{"a", {1, 2}}}},
    };
    // The index in the path ties each route to its case: case 2 is served at /c2 and requested
    // from there.
    for (size_t i = 0; i < cases.size(); ++i) serve("/c" + std::to_string(i), cases[i].status, cases[i].body);
    srv.start();
    APIClient client(configFor(srv.url()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("status " + std::to_string(cases[i].status) + " body '" + cases[i].body + "'");
        // A new copy for each case, so a reply decoded earlier cannot pass for the expected one.
        json reply = untouched;
        Error e = client.requestJSONWithContext("GET", "/c" + std::to_string(i), nullptr, &reply);
        ASSERT_FALSE(e) << e.message();
        EXPECT_EQ(reply, cases[i].expected);
    }
}

TEST_F(RequestTest, SuccessThatIsNotJson) {
    serve("/html", 200, "<html>ok</html>", "text/html");
    srv.start();
    APIClient client(configFor(srv.url()));

    json reply = {{"keep", 1}};
    Error e = client.requestJSONWithContext("GET", "/html", nullptr, &reply);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.message(), "解析响应失败: ")) << e.message();
    EXPECT_GT(e.message().size(), std::string("解析响应失败: ").size()) << "the decoder's message follows";
    // A body that fails to decode must not clear or half fill the caller's record.
    EXPECT_EQ(reply, json({{"keep", 1}}));

    // Without a reply record the body is not looked at.
    EXPECT_FALSE(client.requestJSONWithContext("GET", "/html", nullptr, nullptr));
}

TEST_F(RequestTest, RefusalMessages) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // The message is taken from "error" if it is a string that is not blank, then from "message",
    // then from the whole body, and last from the status code. Each text is trimmed: in the 403
    // case the blank "error" gives way to "message", which loses its outer spaces. A number in
    // "error" does not give way to "message"; the whole body is shown instead.
    const std::vector<Case> cases = {
        {404, "", "服务返回状态码 404"},
        {500, "  \n ", "服务返回状态码 500"},
        {400, R"({"error":"  设备已被禁用 ","message":"ignored"})", "设备已被禁用"},
        {403, R"({"error":"   ","message":"  请先登录  "})", "请先登录"},
        {409, "  {\"code\":7}\n", "{\"code\":7}"},
        {422, R"({"error":"","message":""})", R"({"error":"","message":""})"},
        {400, R"({"error":5,"message":"wrong type"})", R"({"error":5,"message":"wrong type"})"},
        {502, "\n<html><body>Bad Gateway</body></html>\n", "<html><body>Bad Gateway</body></html>"},
        {301, "", "服务返回状态码 301"},  // a redirect without a Location is just a status
    };
    for (size_t i = 0; i < cases.size(); ++i) serve("/r" + std::to_string(i), cases[i].status, cases[i].body);
    srv.start();
    APIClient client(configFor(srv.url()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("status " + std::to_string(cases[i].status) + " body '" + cases[i].body + "'");
        json reply = {{"keep", 1}};
        Error e = client.requestJSONWithContext("GET", "/r" + std::to_string(i), nullptr, &reply);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.message(), cases[i].message);
        EXPECT_EQ(reply, json({{"keep", 1}}));
    }
}

TEST_F(RequestTest, BodyAndHeaders) {
    srv.server().Post("/api/v1/wish/submit", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv.server().Post("/api/v1/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv.server().Get("/api/v1/wx/login/session/abc", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"pending"})", "application/json");
    });
    srv.start();
    APIClient client(configFor(srv.url()));

    // Key order is kept; text stays UTF-8.
    ordered_json body;
    body["productCode"] = "fp";
    body["featureText"] = "希望支持 OFD";
    body["deviceId"] = "d-1";
    // A null reply pointer means the caller wants no decoded answer; the status alone decides
    // between success and error.
    ASSERT_FALSE(client.requestJSONWithContext("POST", "/api/v1/wish/submit", &body, nullptr));
    json reply;
    ASSERT_FALSE(client.requestJSONWithContext("GET", "/api/v1/wx/login/session/abc", nullptr, &reply));
    ASSERT_FALSE(client.requestJSONWithContext("POST", "/api/v1/empty", nullptr, nullptr));

    // Each call returns before the next begins, so the list is in call order: the POST with a
    // body, the GET, then the POST without one.
    const auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 3u);
    const SeenRequest& post = seen[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.body, R"({"productCode":"fp","featureText":"希望支持 OFD","deviceId":"d-1"})");

    for (const SeenRequest* bare : {&seen[1], &seen[2]}) {
        SCOPED_TRACE(bare->method + " " + bare->path);
        EXPECT_FALSE(bare->hasHeader("Content-Type"));
        EXPECT_TRUE(bare->body.empty());
        // A POST without a body may state a length of 0 or none at all, so both pass.
        EXPECT_TRUE(bare->header("Content-Length").empty() || bare->header("Content-Length") == "0");
    }
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(reply, json({{"status", "pending"}}));

    // Nothing of ours beyond Content-Type with a body: no Accept, no Expect.
    for (const SeenRequest& r : seen) {
        EXPECT_FALSE(r.hasHeader("Accept")) << r.path;
        EXPECT_FALSE(r.hasHeader("Expect")) << r.path;
    }
}

// libcurl by itself adds "Expect: 100-continue" to large HTTP/1.1 uploads, and the client has to
// suppress it. The small body in BodyAndHeaders might not bring it out, hence the 3 MiB here.
TEST_F(RequestTest, LargeBodyIsSentWithoutExpectContinue) {
    srv.server().Post("/big", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(json{{"size", req.body.size()}}.dump(), "application/json");
    });
    srv.start();
    APIClient client(configFor(srv.url()));
    ordered_json body = {{"text", std::string(3 * 1024 * 1024, 'a')}};
    json reply;
    Error e = client.requestJSONWithContext("POST", "/big", &body, &reply);
    ASSERT_FALSE(e) << e.message();
    // The server counts the bytes it received, which must equal the encoded text: 3145728 letters
    // plus 11 bytes for the braces, key and quotes.
    EXPECT_EQ(reply["size"], body.dump().size());
    EXPECT_FALSE(srv.requests().at(0).hasHeader("Expect"));
}

TEST_F(RequestTest, RedirectsAreFollowed) {
    // Here the 302 has a Location and is followed, unlike the bare 301 in RefusalMessages, which
    // is reported as a status.
    srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
    serve("/new", 200, R"({"moved":true})");
    srv.start();
    APIClient client(configFor(srv.url()));
    json reply;
    Error e = client.requestJSONWithContext("GET", "/old", nullptr, &reply);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(reply, json({{"moved", true}}));
}

TEST_F(RequestTest, ReplyBodyIsCutAtTwoMebibytes) {
    const size_t limit = 2 * 1024 * 1024;
    // A JSON text of exactly the limit still decodes; one byte more is cut and no longer does.
    const std::string atLimit = "\"" + std::string(limit - 2, 'x') + "\"";
    // This text is 2097153 bytes long, so the cut takes its closing quote and leaves a string
    // without an end, which the decoder rejects.
    const std::string overLimit = "\"" + std::string(limit - 1, 'x') + "\"";
    serve("/at", 200, atLimit);
    serve("/over", 200, overLimit);
    // The cut applies to refusals too. This body is not JSON and so becomes the message itself,
    // shortened from 6 MiB to 2 MiB.
    serve("/refused", 500, std::string(3 * limit, 'e'), "text/plain");
    srv.start();
    APIClient client(configFor(srv.url()));

    json reply;
    Error e = client.requestJSONWithContext("GET", "/at", nullptr, &reply);
    // Only the first 200 bytes are printed, since a message may hold megabytes of the body.
    ASSERT_FALSE(e) << e.message().substr(0, 200);
    EXPECT_EQ(reply.get<std::string>().size(), limit - 2);

    e = client.requestJSONWithContext("GET", "/over", nullptr, &reply);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.message(), "解析响应失败: ")) << e.message().substr(0, 200);

    e = client.requestJSONWithContext("GET", "/refused", nullptr, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), std::string(limit, 'e'));
}

TEST_F(RequestTest, ReplyThatBreaksOffIsAReadFailure) {
    srv.server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        // The head announces 1000 bytes, but only 5 follow before the connection drops. As the
        // status has already arrived, the error must be the one for reading a reply, not the one
        // for a failed request.
        res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // drop the connection after the first piece
            sink.write("{\"a\":", 5);
            return true;
        });
    });
    srv.start();
    APIClient client(configFor(srv.url()));
    json reply;
    Error e = client.requestJSONWithContext("GET", "/broken", nullptr, &reply);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.message(), "读取响应失败: ")) << e.message();
}

TEST_F(RequestTest, FailuresBeforeAReply) {
    const RefusingPort nobody;
    struct Case {
        std::string base;
        std::string prefix;
    };
    // The prefix tells the stage. A refused connection or an unsupported scheme fails when the
    // request is sent, while the unclosed bracket already fails when it is created. The fixture's
    // server is not started in this test.
    const std::vector<Case> cases = {
        {"http://" + nobody.hostPort(), "网络请求失败: "},
        {"ftp://" + nobody.hostPort(), "网络请求失败: "},
        {"gopher-x://example.invalid", "网络请求失败: "},
        {"http://[::1", "创建请求失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        APIClient client(configFor(c.base));
        Error e = client.requestJSONWithContext("GET", "/api/v1/ping", nullptr, nullptr);
        ASSERT_TRUE(e);
        EXPECT_TRUE(startsWith(e.message(), c.prefix)) << e.message();
        EXPECT_GT(e.message().size(), c.prefix.size()) << "the cause follows the prefix";
    }
}

TEST_F(RequestTest, RequestThatCannotBeEncoded) {
    APIClient client(configFor("http://127.0.0.1:1"));
    // These two bytes are not valid UTF-8, and nlohmann's dump() throws on such text by default.
    // The client must turn that into an Error, and the expected prefix shows that it gave up at
    // the encoding step rather than at the connection.
    ordered_json body = {{"text", std::string("\xff\xfe", 2)}};
    Error e = client.requestJSONWithContext("POST", "/x", &body, nullptr);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.message(), "序列化请求失败: ")) << e.message();
}

// Slow: waits out the client's whole-exchange limit of 8 s. The reply is held 12 s (let go at
// teardown), so a client with a longer limit would get it and fail here; nothing times the client.
TEST_F(RequestTest, ServiceThatDoesNotAnswerInTime) {
    srv.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        holdReply(std::chrono::seconds(12));
        res.set_content("{}", "application/json");
    });
    srv.start();
    APIClient client(configFor(srv.url()));
    Error e = client.requestJSONWithContext("GET", "/slow", nullptr, nullptr);
    ASSERT_TRUE(e) << "the reply held for 12 s arrived: the client waits longer than 8 s";
    EXPECT_TRUE(startsWith(e.message(), "网络请求失败: ")) << e.message();
    // The full text is fixed here, so a timeout has to read the same whether the server or the
    // name lookup is slow; the lookup test below expects the same words.
    EXPECT_EQ(e.message(), "网络请求失败: 连接超时");
}

// Slow: a name lookup that does not end in time ends the request at the same limit. The lookup is
// held (at most 60 s) until the test lets it go after the request returned; a client that waited
// for the lookup to end would only return once it had, so the lookup would no longer be pending.
TEST_F(RequestTest, NameLookupThatDoesNotEndInTime) {
    SlowLookup lookup;
    APIClient client(configFor(std::string("http://") + SlowLookup::kHost + ":18080"));
    Error e = client.requestJSONWithContext("GET", "/api/v1/ping", nullptr, nullptr);
    // The order matters: first note whether the lookup is still held, then release it, and only
    // then assert or skip, so that no early exit leaves it held.
    const bool stillPending = lookup.pending();
    lookup.release();
    // If the lookup never went through the replaced function, the error says nothing about a slow
    // name server, so the test is skipped instead of judged.
    if (!lookup.called()) TQ_SKIP_WHEN_MISSING("this libcurl looks names up without getaddrinfo: " + e.message());
    ASSERT_TRUE(e);
    EXPECT_TRUE(stillPending) << "the request waited for the name lookup to end: " << e.message();
    EXPECT_TRUE(startsWith(e.message(), "网络请求失败: ")) << e.message();
    EXPECT_EQ(e.message(), "网络请求失败: 连接超时");
}

}  // namespace
}  // namespace tq::test
