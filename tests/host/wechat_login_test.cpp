// WeChat sign-in through the host methods against a loopback service: status, opening and polling a
// session, storing the confirmed user, signing out, and the failures of each step.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

// Drives the sign-in methods of App against an HTTP server in the same process and checks their
// results, the requests they send and auth_state.json on disk. A test sets the reply fields, calls
// App, then reads back what the server recorded and what the state file holds. The handlers read
// those fields at request time, so a test can change the reply between two calls. SetUp registers
// the routes, starts the server and sets the service URL before startup, because startup is what
// builds the client; TearDown shuts the app down before the server stops.
class WechatLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.server().Post("/api/v1/wx/login/session", [this](const httplib::Request&, httplib::Response& res) {
            // Handlers run on the server's threads, not on the test's, so the reply is read under
            // the lock.
            std::lock_guard lock(mu);
            res.status = sessionStatus;
            res.set_content(sessionReply, "application/json");
        });
        service.server().Get(R"(/api/v1/wx/login/session/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            // The target is the raw text of the request, query included and still percent-encoded;
            // the path member is already decoded and could not show how the session ID was
            // escaped.
            pollTargets.push_back(req.target);
            res.set_content(pollReply, "application/json");
        });
        service.start();
        // The added slash has to disappear when the URL is joined: a request to //api/v1/... would
        // miss the routes above and the exact target checked below.
        app.overrideServiceURL(service.url() + "/");
        app.startup(shell);
    }
    // The server stops here, while the members its handlers use (declared after it) are alive.
    void TearDown() override {
        app.shutdown(shell);
        service.stop();
    }

    void replyToPoll(const json& reply) {
        std::lock_guard lock(mu);
        pollReply = reply.dump();
    }
    std::string statePath() const { return home.appDir() + "/auth_state.json"; }
    // Reads the file anew at each call, so it shows what is on disk at that moment; text that is
    // not JSON makes parse throw, which fails the test.
    json stateFile() const { return json::parse(readFile(statePath())); }

    // Members are built in this order and destroyed in reverse, so the configuration folder is in
    // place before the app exists and outlasts it.
    ScopedConfigHome home;
    LoopbackServer service;
    ScriptedShell shell;
    App app;
    std::mutex mu;
    int sessionStatus = 200;
    std::string sessionReply;
    // An object without a status: a poll answered with it reports 登录状态异常，请重试 and signs nobody in.
    std::string pollReply = "{}";
    std::vector<std::string> pollTargets;
};

TEST_F(WechatLoginTest, FreshInstallationIsSignedOut) {
    auto st = app.GetAuthStatus();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(st->Authorized);
    EXPECT_FALSE(st->LoggedIn);
    // The file is read after the call, because the device ID has to be on disk by then for later
    // calls to return the same one.
    EXPECT_EQ(st->DeviceID, stateFile()["deviceId"]);
    EXPECT_EQ(st->Message, "请先扫码登录");
    // The status comes from the local state alone; asking for it costs no request.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WechatLoginTest, OpeningASessionSendsDeviceAndProduct) {
    sessionReply = R"({"sessionId": " s-1 ", "qrUrl": "http://svc/entry?s=1", "expireAt": "2026-06-09 10:05:00"})";
    auto session = app.CreateWechatLoginSession();
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->SessionID, " s-1 ");  // passed on as received
    EXPECT_EQ(session->QRURL, "http://svc/entry?s=1");
    EXPECT_EQ(session->ExpireAt, "2026-06-09 10:05:00");
    // Converts the result to JSON as well, which pins the key names and shows that no further key
    // is added.
    EXPECT_EQ(json(*session), json::parse(R"({"sessionId": " s-1 ", "qrUrl": "http://svc/entry?s=1", "expireAt": "2026-06-09 10:05:00"})"));

    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string deviceID = stateFile()["deviceId"];
    // Compared as text rather than as parsed JSON, so the order of the keys and the absence of
    // blanks count too.
    EXPECT_EQ(seen[0].body, R"({"deviceId":")" + deviceID + R"(","productCode":"fp"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(WechatLoginTest, IncompleteOrRefusedSessionRepliesFail) {
    struct Case {
        int status;
        std::string reply;
        std::string message;
    };
    // A qrUrl of blanks counts as missing, and an empty body counts as an incomplete reply, not as
    // a parse error. With status 429 the service's own error text is passed on without a prefix.
    const Case cases[] = {
        {200, R"({"sessionId": "s", "qrUrl": "   "})", "登录会话创建失败: 返回数据不完整"},
        {200, R"({"qrUrl": "http://x"})", "登录会话创建失败: 返回数据不完整"},
        {200, "", "登录会话创建失败: 返回数据不完整"},
        {429, R"({"error": "请求过于频繁"})", "请求过于频繁"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sessionStatus = c.status;
        sessionReply = c.reply;
        auto session = app.CreateWechatLoginSession();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message(), c.message);
    }
    // The last case left 429 behind; with it the reply would be taken as a refusal and the wrong
    // type of sessionId would not be reached.
    sessionStatus = 200;
    sessionReply = R"({"sessionId": 7, "qrUrl": "http://x"})";
    auto wrongType = app.CreateWechatLoginSession();
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().message().rfind("解析响应失败: ", 0), 0u) << wrongType.error().message();
}

TEST_F(WechatLoginTest, BlankSessionIDIsRefusedWithoutARequest) {
    // Blanks and tabs are trimmed before the check, so this ID is as empty as "".
    auto polled = app.PollWechatLoginSession(" \t ");
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(), "登录会话ID不能为空");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WechatLoginTest, SessionIDIsOnePathSegmentAndQueryIsOrdered) {
    replyToPoll({{"status", "pending"}});
    // The outer blanks are trimmed first, then the rest is escaped: "/" becomes %2F and the blank
    // %20, while "?", "&" and "#" become %3F, %26 and %23. Left as they are, they would split the
    // path, start the query early or cut the target off.
    auto polled = app.PollWechatLoginSession("  a/b c?x=1&y#z  ");
    ASSERT_TRUE(polled) << polled.error().message();
    const std::string deviceID = stateFile()["deviceId"];
    ASSERT_EQ(pollTargets.size(), 1u);
    EXPECT_EQ(pollTargets[0], "/api/v1/wx/login/session/a%2Fb%20c%3Fx%3D1%26y%23z?deviceId=" + deviceID + "&productCode=fp");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
}

TEST_F(WechatLoginTest, StatusesOtherThanConfirmedAreReportedNotStored) {
    struct Case {
        json reply;
        std::string message;
    };
    // The status is trimmed and compared without regard to case, so " PENDING " is pending, and
    // its reason is dropped. A rejected session shows its trimmed reason, or the general text when
    // there is none; a reply without a status gets that same text.
    const Case cases[] = {
        {{{"status", "pending"}}, ""},
        {{{"status", " PENDING "}, {"reason", "ignored"}}, ""},
        {{{"status", "expired"}}, "二维码已过期，请重新获取"},
        {{{"status", "rejected"}, {"reason", "  用户取消了登录 "}}, "用户取消了登录"},
        {{{"status", "rejected"}}, "登录状态异常，请重试"},
        {json::object(), "登录状态异常，请重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        replyToPoll(c.reply);
        auto polled = app.PollWechatLoginSession("s");
        ASSERT_TRUE(polled) << polled.error().message();
        EXPECT_FALSE(polled->Authorized);
        EXPECT_FALSE(polled->LoggedIn);
        EXPECT_EQ(polled->DeviceID, stateFile()["deviceId"]);
        EXPECT_EQ(polled->Message, c.message);
        EXPECT_TRUE(polled->Nickname.empty());
    }
    // Asks again after all cases, since a poll could report no user and still have stored one.
    EXPECT_FALSE(app.GetAuthStatus()->Authorized);
}

TEST_F(WechatLoginTest, ConfirmedSessionStoresTheUserTrimmed) {
    // An earlier update check left its field; a sign-in starts a new state without it.
    auto pre = app.client().loadOrCreateAuthState();
    ASSERT_TRUE(pre);
    pre->LastSeenPublishedAt = "2026-01-01T00:00:00Z";
    // saveAuthState returns an Error that converts to true when something failed, so ASSERT_FALSE
    // means that the save succeeded.
    ASSERT_FALSE(app.client().saveAuthState(*pre));

    replyToPoll({{"status", "  CONFIRMED "},
                 {"auth", {{"openId", " o-9 "}, {"userNo", "\tU9"}, {"nickname", " 小王 "},
                           {"accessToken", "  tok-abcdef-123  "}, {"extra", 1}}}});
    auto polled = app.PollWechatLoginSession("s");
    ASSERT_TRUE(polled) << polled.error().message();
    EXPECT_TRUE(polled->Authorized);
    EXPECT_TRUE(polled->LoggedIn);
    EXPECT_EQ(polled->Message, "登录成功");
    EXPECT_EQ(polled->OpenID, "o-9");
    EXPECT_EQ(polled->UserNo, "U9");
    EXPECT_EQ(polled->Nickname, "小王");
    EXPECT_FALSE(polled->LastVerifyAt.empty());
    EXPECT_EQ(polled->LastOnlineAt, polled->LastVerifyAt);  // the service reported no online time
    // The result goes out to the caller as JSON, so the token must not appear in it under any key;
    // the search is for the start of its text, not for a field name.
    EXPECT_EQ(json(*polled).dump().find("tok-"), std::string::npos);
    EXPECT_FALSE(json(*polled).contains("accessToken"));

    const std::string text = readFile(statePath());
    EXPECT_EQ(text.find("tok-abcdef"), std::string::npos);  // protected on disk
    json file = json::parse(text);
    EXPECT_EQ(file["deviceId"], pre->DeviceID);
    EXPECT_EQ(file["openId"], "o-9");
    EXPECT_EQ(file["lastSeenPublishedAt"], "");
    // Loading undoes the protection and gives back the token without the blanks it was received
    // with.
    EXPECT_EQ(app.client().loadOrCreateAuthState()->AccessToken, "tok-abcdef-123");

    auto st = app.GetAuthStatus();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Authorized);
    EXPECT_EQ(st->Message, "已完成授权");
    EXPECT_EQ(st->Nickname, "小王");
    EXPECT_EQ(st->LastOnlineAt, polled->LastOnlineAt);

    // Signing out keeps the device and the update field, and forgets the user.
    auto stored = app.client().loadOrCreateAuthState();
    // Set again because the sign-in emptied it; signing out, unlike signing in, has to keep it.
    stored->LastSeenPublishedAt = "2026-02-02T00:00:00Z";
    ASSERT_FALSE(app.client().saveAuthState(*stored));
    ASSERT_FALSE(app.LogoutAuth());
    file = stateFile();
    EXPECT_EQ(file["deviceId"], pre->DeviceID);
    EXPECT_EQ(file["lastSeenPublishedAt"], "2026-02-02T00:00:00Z");
    // The keys stay in the file with empty values: for a missing key, file[k] would give null,
    // which does not equal "".
    for (const char* k : {"openId", "userNo", "nickname", "accessToken", "lastVerifyAt", "lastOnlineAt"}) {
        EXPECT_EQ(file[k], "") << k;
    }
    auto after = app.GetAuthStatus();
    EXPECT_FALSE(after->Authorized);
    EXPECT_EQ(after->Message, "请先扫码登录");
}

TEST_F(WechatLoginTest, ConfirmedWithoutTokenIsStoredButNotSignedIn) {
    // There is an openId but no accessToken. The user data is saved and the poll reports success,
    // yet the status stays signed out, because it depends on the token. The online time the
    // service sends is kept as received, offset included.
    replyToPoll({{"status", "confirmed"}, {"auth", {{"openId", "o"}, {"lastOnlineAt", "2026-06-01T08:00:00+08:00"}}}});
    auto polled = app.PollWechatLoginSession("s");
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->Message, "登录成功");
    EXPECT_EQ(polled->LastOnlineAt, "2026-06-01T08:00:00+08:00");
    EXPECT_EQ(stateFile()["openId"], "o");
    auto st = app.GetAuthStatus();
    EXPECT_FALSE(st->Authorized);
    EXPECT_EQ(st->Message, "请先扫码登录");
}

TEST_F(WechatLoginTest, SignOutWithoutAUserSucceedsAndKeepsTheDevice) {
    const std::string id = app.GetAuthStatus()->DeviceID;
    // No stored user is no error: a second sign-out, or one on a fresh installation, succeeds.
    EXPECT_FALSE(app.LogoutAuth());
    EXPECT_EQ(app.GetAuthStatus()->DeviceID, id);
}

TEST_F(WechatLoginTest, StateThatCannotBeLoadedFailsEveryMethod) {
    fs::remove_all(home.appDir());
    // A plain file under the folder's name makes creating the folder fail even for root, which
    // permission bits would not stop.
    writeFile(home.appDir(), "a file where the folder should be");
    // Just the start is compared, as the rest of the message holds the path and the system's
    // reason.
    const std::string prefix = "读取授权状态失败: 创建授权目录失败: ";
    auto st = app.GetAuthStatus();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
    auto session = app.CreateWechatLoginSession();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message().rfind(prefix, 0), 0u);
    auto polled = app.PollWechatLoginSession("s");
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message().rfind(prefix, 0), 0u);
    Error out = app.LogoutAuth();
    ASSERT_TRUE(out);
    EXPECT_EQ(out.message().rfind(prefix, 0), 0u);
    // The state is loaded before anything is sent, so even opening and polling a session fail
    // without reaching the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WechatLoginTest, ConfirmedSignInThatCannotBeSavedIsNotASignIn) {
    app.GetAuthStatus();  // creates the file
    // Both folders are opened to all users and the file is made read-only, so the state can still
    // be found and read, and it is the save that fails.
    fs::permissions(home.dir().path(), fs::perms::all);
    fs::permissions(home.appDir(), fs::perms::all);
    fs::permissions(statePath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    replyToPoll({{"status", "confirmed"}, {"auth", {{"openId", "o"}, {"accessToken", "t"}}}});
    {
        // Root may write a read-only file, so the save has to run without those rights; the block
        // ends before the status is read again.
        UnprivilegedFileAccess asUser;
        auto polled = app.PollWechatLoginSession("s");
        ASSERT_FALSE(polled);
        EXPECT_EQ(polled.error().message().rfind("保存授权状态失败: ", 0), 0u) << polled.error().message();
        // The token is the single letter t, which ordinary words contain too; with the closing
        // quote it matches the token as it would stand in JSON.
        EXPECT_EQ(polled.error().message().find("t\""), std::string::npos);
    }
    EXPECT_FALSE(app.GetAuthStatus()->Authorized);
}

TEST_F(WechatLoginTest, SignOutThatCannotBeSavedLeavesTheUserSignedIn) {
    replyToPoll({{"status", "confirmed"}, {"auth", {{"openId", "o"}, {"accessToken", "t"}}}});
    // The sign-in has to be saved while the file is still writable; it also leaves the token key
    // in the folder.
    ASSERT_TRUE(app.PollWechatLoginSession("s"));
    fs::permissions(home.dir().path(), fs::perms::all);
    fs::permissions(home.appDir(), fs::perms::all);
    // Signing out loads the state first, and reading the stored token needs this key; closed to
    // other users, it could make the call fail before the save under test.
    fs::permissions(home.appDir() + "/auth_token.key", fs::perms::all);
    fs::permissions(statePath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    {
        UnprivilegedFileAccess asUser;
        Error err = app.LogoutAuth();
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find("auth_state.json"), std::string::npos) << err.message();
    }
    // The failed save left the old file whole, so the user and the token are still there.
    EXPECT_TRUE(app.GetAuthStatus()->Authorized);
}

TEST_F(WechatLoginTest, OverlappingStatusCallsBothComplete) {
    std::vector<std::thread> threads;
    // Filled with errors beforehand, so a slot that no call has written fails the check below. The
    // size is fixed before the threads start and each writes its own slot, so no lock is needed.
    std::vector<Result<AuthStatus>> results(8, Error("not run"));
    // The index is captured by value, because the loop changes i while the threads are running.
    for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = app.GetAuthStatus(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        // Calls that overlap on a fresh installation must agree on one device ID, not each make
        // their own.
        EXPECT_EQ(r->DeviceID, results[0]->DeviceID);
        EXPECT_EQ(r->Message, "请先扫码登录");
    }
}

}  // namespace
}  // namespace tq::test
