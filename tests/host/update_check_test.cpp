// The update check through the host method: what is sent, what the page gets, what the state file and
// the remembered package keep, and the lookups that the update start relies on.
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bound_methods.h"
#include "update_test_support.h"

namespace tq::test {
namespace {

using nlohmann::json;

// A service whose check answers with raw text, so blank bodies and odd spacing can be sent.
class RawCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Post("/api/v1/client/update/check", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            if (onCheck) onCheck();
            res.status = status;
            res.set_content(reply, "application/json");
        });
        server.start();
        app.overrideServiceURL(server.url());
        app.startup(shell);
    }
    // The server stops here, while the members its handler uses (declared after it) are alive.
    void TearDown() override {
        app.shutdown(shell);
        server.stop();
    }
    void answer(std::string body) {
        std::lock_guard lock(mu);
        reply = std::move(body);
    }
    json stateFile() const { return json::parse(readFile(home.appDir() + "/auth_state.json")); }

    ScopedConfigHome home;
    LoopbackServer server;
    ScriptedShell shell;
    App app;
    std::mutex mu;
    std::string reply = "{}";
    int status = 200;
    std::function<void()> onCheck;
};

const char* kOffer = R"({"hasUpdate": true, "latestVersion": " 26.7.0\n", "forceUpdate": true,
  "changelog": "\n 1. 修复打印\n2. 新增导出 \n", "downloadUrl": "  http://127.0.0.1:1/pkg/App.exe?v=2 ",
  "sha256": "  ABCDEF0123  ", "publishedAt": " 2026-07-01T08:00:00+08:00 ", "message": "\t请更新 ",
  "signature": " c2lnbmF0dXJl\n", "extra": 1})";

TEST_F(RawCheckTest, SendsTheRequestKeysInOrderWithTheBuildsPlatform) {
    ASSERT_TRUE(app.CheckAppUpdate());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string deviceID = stateFile()["deviceId"];
#if defined(__aarch64__)
    const std::string arch = "arm64";
#else
    const std::string arch = "amd64";
#endif
    EXPECT_EQ(seen[0].body, R"({"deviceId":")" + deviceID +
                                R"(","productCode":"fp","currentVersion":"26.6.9","lastSeenPublishedAt":"","platform":"linux","arch":")" +
                                arch + R"(","channel":"stable"})");
}

TEST_F(RawCheckTest, OfferReachesThePageTrimmedAndIsRememberedLowerCased) {
    answer(kOffer);
    // Through the bound method, as the page receives it: the eight keys in their order.
    std::optional<BoundMethod> check;
    for (BoundMethod& m : boundMethods(app))
        if (m.name == "CheckAppUpdate") check = std::move(m);
    ASSERT_TRUE(check);
    CallOutcome r = check->invoke(json::array());
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.dump(), R"({"hasUpdate":true,"latestVersion":"26.7.0","forceUpdate":true,)"
                              R"("changelog":"1. 修复打印\n2. 新增导出","downloadUrl":"http://127.0.0.1:1/pkg/App.exe?v=2",)"
                              R"("sha256":"ABCDEF0123","publishedAt":"2026-07-01T08:00:00+08:00","message":"请更新"})");
    EXPECT_EQ(stateFile()["lastSeenPublishedAt"], "2026-07-01T08:00:00+08:00");

    auto pending = app.client().GetPendingUpdateByURL("http://127.0.0.1:1/pkg/App.exe?v=2");
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(pending->SHA256, "abcdef0123");
    EXPECT_EQ(pending->Version, "26.7.0");
    // The signature and the force flag stay with the host for the start; the page never sees the signature.
    EXPECT_EQ(pending->Signature, "c2lnbmF0dXJl");
    EXPECT_TRUE(pending->ForceUpdate);
    // Byte for byte: no case folding, no trimming of the argument, no URL normalisation.
    for (const char* other : {"http://127.0.0.1:1/pkg/app.exe?v=2", " http://127.0.0.1:1/pkg/App.exe?v=2",
                              "http://127.0.0.1:1/pkg/App.exe?v=2#", "http://127.0.0.1:1/pkg/./App.exe?v=2"}) {
        auto miss = app.client().GetPendingUpdateByURL(other);
        ASSERT_FALSE(miss) << other;
        EXPECT_EQ(miss.error().message(), "更新信息已变更，请重新检查更新") << other;
    }
    // A lookup leaves the record in place.
    EXPECT_TRUE(app.client().GetPendingUpdateByURL("http://127.0.0.1:1/pkg/App.exe?v=2"));
}

TEST_F(RawCheckTest, NoOfferStoresThePublicationTimeAndForgetsThePackage) {
    answer(kOffer);
    ASSERT_TRUE(app.CheckAppUpdate());
    for (const char* reply : {R"({"hasUpdate": false, "publishedAt": "2026-08-01T00:00:00Z"})", ""}) {
        answer(reply);
        auto r = app.CheckAppUpdate();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->HasUpdate);
        auto miss = app.client().GetPendingUpdateByURL("http://127.0.0.1:1/pkg/App.exe?v=2");
        ASSERT_FALSE(miss);
        EXPECT_EQ(miss.error().message(), "更新信息已过期，请重新检查更新");
        // A blank body publishes nothing: the stored time stays.
        EXPECT_EQ(stateFile()["lastSeenPublishedAt"], "2026-08-01T00:00:00Z");
    }
    // ...and a start after it finds no package, without any event.
    EXPECT_EQ(app.StartAppUpdate("http://127.0.0.1:1/pkg/App.exe?v=2").message(), "更新信息已过期，请重新检查更新");
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(RawCheckTest, SecondOfferReplacesTheFirstAndAFailedCheckKeepsIt) {
    answer(R"({"hasUpdate": true, "downloadUrl": "http://h/a.exe", "sha256": "aa"})");
    ASSERT_TRUE(app.CheckAppUpdate());
    answer(R"({"hasUpdate": true, "downloadUrl": "http://h/b.exe", "sha256": ""})");
    ASSERT_TRUE(app.CheckAppUpdate());
    EXPECT_FALSE(app.client().GetPendingUpdateByURL("http://h/a.exe"));
    auto b = app.client().GetPendingUpdateByURL("http://h/b.exe");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->SHA256, "");

    answer(R"({"hasUpdate": "yes"})");
    auto failed = app.CheckAppUpdate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("解析响应失败: ", 0), 0u) << failed.error().message();
    EXPECT_TRUE(app.client().GetPendingUpdateByURL("http://h/b.exe"));
    // The remembered digest is empty: the start refuses before anything is downloaded.
    EXPECT_EQ(app.StartAppUpdate("http://h/b.exe").message(), "更新包校验信息缺失，请重新检查更新");
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(RawCheckTest, SignInSavedWhileTheServiceAnswersIsKept) {
    ASSERT_TRUE(app.GetAuthStatus());  // creates the state file
    answer(R"({"hasUpdate": false, "publishedAt": "2026-09-09T09:09:09Z"})");
    // While the check waits for its answer, a sign-in is stored.
    onCheck = [this] {
        APIClient& c = app.client();
        std::lock_guard lock(c.authStateMu);
        auto st = c.loadOrCreateAuthState();
        ASSERT_TRUE(st);
        st->Nickname = "张三";
        st->AccessToken = "token-1";
        ASSERT_FALSE(c.saveAuthState(*st));
    };
    ASSERT_TRUE(app.CheckAppUpdate());
    const json st = stateFile();
    EXPECT_EQ(st["nickname"], "张三");
    EXPECT_EQ(st["lastSeenPublishedAt"], "2026-09-09T09:09:09Z");
    auto status = app.GetAuthStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->LoggedIn);
}

TEST_F(RawCheckTest, RefusedCheckIsTheRequestLayersError) {
    status = 503;
    answer(R"({"error": "服务维护中"})");
    auto r = app.CheckAppUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "服务维护中");
}

}  // namespace
}  // namespace tq::test
