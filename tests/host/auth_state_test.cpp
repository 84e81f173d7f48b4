// The sign-in state file: creation, repair of blank and damaged files, key order, the protected token, and
// the no-loss rule under concurrent sign-ins, sign-outs and update checks.
#include <atomic>
#include <functional>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/service/api_client.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

const std::regex kDeviceID("^device-[0-9a-f]{32}$");
const char* kKeyOrder[] = {"deviceId",  "openId",  "userNo", "nickname", "accessToken", "lastSeenPublishedAt",
                           "lastVerifyAt", "lastOnlineAt"};

ClientConfig testConfig(const std::string& url = "http://127.0.0.1:9") {
    return ClientConfig{"fp", url, "tq_auth", "26.6.9"};
}

// The keys of a JSON object text in the order they appear.
std::vector<std::string> keysInOrder(const std::string& text) {
    std::vector<std::string> keys;
    auto j = nlohmann::ordered_json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

class AuthStateTest : public ::testing::Test {
protected:
    ScopedConfigHome home;
    APIClient client{testConfig()};
    std::string statePath() const { return home.appDir() + "/auth_state.json"; }
};

TEST_F(AuthStateTest, FirstLoadCreatesTheFileWithAFreshDeviceID) {
    auto st = client.loadOrCreateAuthState();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(std::regex_match(st->DeviceID, kDeviceID)) << st->DeviceID;

    const std::string text = readFile(statePath());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(keysInOrder(text), std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)));
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["deviceId"], st->DeviceID);
    for (const char* k : kKeyOrder) {
        if (std::string(k) != "deviceId") {
            EXPECT_EQ(j[k], "") << k;
        }
    }
    // Two-space indentation, one key per line.
    EXPECT_NE(text.find("{\n  \"deviceId\": \""), std::string::npos) << text;
    EXPECT_EQ(fileMode(statePath()), 0644u);
    EXPECT_EQ(fileMode(home.appDir()), 0755u);

    // Loading again keeps the identifier.
    auto again = client.loadOrCreateAuthState();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->DeviceID, st->DeviceID);
}

TEST_F(AuthStateTest, BlankFileGetsADeviceIDWithoutBackup) {
    for (std::string content : {std::string(), std::string("  \n\t  ")}) {
        writeFile(statePath(), content);
        auto st = client.loadOrCreateAuthState();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(std::regex_match(st->DeviceID, kDeviceID));
        EXPECT_EQ(nlohmann::json::parse(readFile(statePath()))["deviceId"], st->DeviceID);
        EXPECT_FALSE(fs::exists(statePath() + ".bak"));
    }
}

TEST_F(AuthStateTest, DamagedFileIsBackedUpAndReplaced) {
    const std::string cases[] = {
        "{",                                                    // not JSON
        R"({"deviceId": 12, "accessToken": "tok"})",            // a known key that is not text
        R"({"deviceId": "device-1", "nickname": ["a"]})",
        R"(["deviceId"])",                                      // not an object
        "null",
        R"({"deviceId": "device-1"} trailing)",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        writeFile(statePath(), content);
        auto st = client.loadOrCreateAuthState();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(std::regex_match(st->DeviceID, kDeviceID));
        EXPECT_TRUE(st->AccessToken.empty());
        EXPECT_EQ(readFile(statePath() + ".bak"), content);
        EXPECT_EQ(fileMode(statePath() + ".bak"), 0644u);
        auto j = nlohmann::json::parse(readFile(statePath()));
        EXPECT_EQ(j["deviceId"], st->DeviceID);
        EXPECT_EQ(j["accessToken"], "");
    }
}

TEST_F(AuthStateTest, BlankDeviceIDIsRefilledAndOtherFieldsStayAsRead) {
    writeFile(statePath(), R"({"deviceId": "   ", "nickname": "  小明 ", "lastSeenPublishedAt": "2026-01-02", "openId": null})");
    auto st = client.loadOrCreateAuthState();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(std::regex_match(st->DeviceID, kDeviceID));
    EXPECT_EQ(st->Nickname, "  小明 ");
    EXPECT_EQ(st->OpenID, "");
    auto j = nlohmann::json::parse(readFile(statePath()));
    EXPECT_EQ(j["deviceId"], st->DeviceID);
    EXPECT_EQ(j["nickname"], "  小明 ");
    EXPECT_EQ(j["lastSeenPublishedAt"], "2026-01-02");
    EXPECT_FALSE(fs::exists(statePath() + ".bak"));
}

TEST_F(AuthStateTest, UnknownKeysAreDroppedAndKeysAreWrittenInOrder) {
    writeFile(statePath(), R"({"lastOnlineAt": "b", "extra": {"x": 1}, "nickname": "n", "deviceId": "device-abc"})");
    auto st = client.loadOrCreateAuthState();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->DeviceID, "device-abc");
    EXPECT_EQ(st->LastOnlineAt, "b");
    ASSERT_FALSE(client.saveAuthState(*st));
    const std::string text = readFile(statePath());
    EXPECT_EQ(keysInOrder(text), std::vector<std::string>(std::begin(kKeyOrder), std::end(kKeyOrder)));
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(AuthStateTest, TokenIsNeverStoredInTheClear) {
    auto st = client.loadOrCreateAuthState();
    ASSERT_TRUE(st);
    st->AccessToken = "secret-token-0123456789";
    ASSERT_FALSE(client.saveAuthState(*st));

    const std::string text = readFile(statePath());
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    auto stored = nlohmann::json::parse(text)["accessToken"].get<std::string>();
    EXPECT_FALSE(stored.empty());
    // The key lives beside the state, readable by the user only.
    EXPECT_EQ(fileMode(home.appDir() + "/auth_token.key"), 0600u);

    // Another client of the same user reads the token back.
    APIClient other(testConfig());
    auto back = other.loadOrCreateAuthState();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->AccessToken, "secret-token-0123456789");

    // Each save protects afresh (a new nonce), so equal tokens do not give equal file content.
    ASSERT_FALSE(client.saveAuthState(*back));
    EXPECT_NE(nlohmann::json::parse(readFile(statePath()))["accessToken"].get<std::string>(), stored);
}

TEST_F(AuthStateTest, ClearTokenFromAnOlderVersionIsAcceptedAndThenProtected) {
    writeFile(statePath(), R"({"deviceId": "device-old", "nickname": "老用户", "accessToken": "plain-old-token"})");
    auto st = client.loadOrCreateAuthState();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->AccessToken, "plain-old-token");
    EXPECT_EQ(readFile(statePath()).find("plain-old-token"), std::string::npos);

    auto again = client.loadOrCreateAuthState();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->AccessToken, "plain-old-token");
    EXPECT_EQ(again->DeviceID, "device-old");
    EXPECT_EQ(again->Nickname, "老用户");
}

// A protected token whose key file is gone, unreadable or damaged can never be sent again: the user is
// signed out (user and token cleared) and keeps the device.
TEST_F(AuthStateTest, LostTokenKeySignsTheUserOutAndKeepsTheDevice) {
    const std::string keyPath = home.appDir() + "/auth_token.key";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        bool unprivileged = false;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(keyPath); }},
        {"empty", [&] { writeFile(keyPath, ""); }},
        {"too short", [&] { writeFile(keyPath, std::string(31, 'k')); }},
        {"too long", [&] { writeFile(keyPath, std::string(33, 'k')); }},
        // A restored backup or another account's copy: the right length, other bytes.
        {"another key", [&] { writeFile(keyPath, std::string(32, 'k')); }},
        {"unreadable",
         [&] {
             fs::permissions(keyPath, fs::perms::none);
             fs::permissions(home.dir().path(), fs::perms::all);
             fs::permissions(home.appDir(), fs::perms::all);
             fs::permissions(statePath(), fs::perms::all);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.appDir());
        auto st = client.loadOrCreateAuthState();
        ASSERT_TRUE(st) << st.error().message();
        st->OpenID = "open-7";
        st->UserNo = "U7";
        st->Nickname = "小七";
        st->AccessToken = "secret-token-0123456789";
        st->LastVerifyAt = "2026-12-01T08:00:00+08:00";
        st->LastOnlineAt = "2026-12-01T08:00:00+08:00";
        st->LastSeenPublishedAt = "2026-11-30T10:00:00+08:00";
        ASSERT_FALSE(client.saveAuthState(*st));
        const std::string deviceID = st->DeviceID;

        c.spoil();
        Result<AuthState> back = [&] {
            std::optional<UnprivilegedFileAccess> asUser;
            if (c.unprivileged) asUser.emplace();
            return client.loadOrCreateAuthState();
        }();
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->AccessToken, "");
        EXPECT_EQ(back->OpenID, "");
        EXPECT_EQ(back->UserNo, "");
        EXPECT_EQ(back->Nickname, "");
        EXPECT_EQ(back->DeviceID, deviceID);
        EXPECT_EQ(back->LastSeenPublishedAt, "2026-11-30T10:00:00+08:00");

        // The file says so too, and no damaged-file backup was made.
        auto j = nlohmann::json::parse(readFile(statePath()));
        EXPECT_EQ(j["accessToken"], "");
        EXPECT_EQ(j["nickname"], "");
        EXPECT_EQ(j["deviceId"], deviceID);
        EXPECT_FALSE(fs::exists(statePath() + ".bak"));
    }
}

TEST_F(AuthStateTest, ApplyPayloadTrimsAndStampsTimes) {
    const std::regex rfc3339("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$");
    AuthState st{"device-1", "old", "old", "old", "old", "2026-05-01T00:00:00Z", "", "2020-01-01T00:00:00Z"};
    APIClient::applyAuthPayload(st, {" o1 ", " u1", "\u3000昵称 ", " t1 ", ""}, false);
    EXPECT_EQ(st.OpenID, "o1");
    EXPECT_EQ(st.UserNo, "u1");
    EXPECT_EQ(st.Nickname, "昵称");
    EXPECT_EQ(st.AccessToken, "t1");
    EXPECT_TRUE(std::regex_match(st.LastVerifyAt, rfc3339)) << st.LastVerifyAt;
    EXPECT_EQ(st.LastOnlineAt, "2020-01-01T00:00:00Z");  // no payload value and no flag: unchanged
    EXPECT_EQ(st.DeviceID, "device-1");
    EXPECT_EQ(st.LastSeenPublishedAt, "2026-05-01T00:00:00Z");

    APIClient::applyAuthPayload(st, {"", "", "", "", ""}, true);
    EXPECT_EQ(st.OpenID, "");
    EXPECT_EQ(st.AccessToken, "");
    EXPECT_EQ(st.LastOnlineAt, st.LastVerifyAt);

    APIClient::applyAuthPayload(st, {"o", "u", "n", "t", " 2026-06-01T08:00:00+08:00 "}, true);
    EXPECT_EQ(st.LastOnlineAt, "2026-06-01T08:00:00+08:00");
}

TEST_F(AuthStateTest, UtcOffsetIsWrittenAsZ) {
    const char* tz = std::getenv("TZ");
    std::string saved = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    AuthState st;
    APIClient::applyAuthPayload(st, {}, true);
    EXPECT_EQ(st.LastVerifyAt.back(), 'Z') << st.LastVerifyAt;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    APIClient::applyAuthPayload(st, {}, true);
    if (fs::exists("/usr/share/zoneinfo/Asia/Shanghai")) {
        EXPECT_EQ(st.LastVerifyAt.substr(19), "+08:00");
    }
    if (tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST_F(AuthStateTest, DeviceIDsAreFreshEachTime) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        auto id = APIClient::randomDeviceID();
        EXPECT_TRUE(std::regex_match(id, kDeviceID));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST_F(AuthStateTest, PathAndReadFailuresCarryTheirMessages) {
    // The configuration folder cannot be made: a file stands where it should be.
    writeFile(home.appDir(), "not a folder");
    auto st = client.loadOrCreateAuthState();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("创建授权目录失败: ", 0), 0u) << st.error().message();
    fs::remove(home.appDir());

    // The state file cannot be read.
    writeFile(statePath(), R"({"deviceId": "device-x"})");
    fs::permissions(statePath(), fs::perms::none);
    fs::permissions(home.dir().path(), fs::perms::all);
    fs::permissions(home.appDir(), fs::perms::all);
    {
        UnprivilegedFileAccess asUser;
        auto failed = client.loadOrCreateAuthState();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message().rfind("读取授权文件失败: ", 0), 0u) << failed.error().message();
    }
    fs::permissions(statePath(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(client.loadOrCreateAuthState()->DeviceID, "device-x");
}

TEST_F(AuthStateTest, ConcurrentFirstLoadsAgreeOnOneDeviceID) {
    std::vector<std::string> ids(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            auto st = client.loadOrCreateAuthState();
            ids[i] = st ? st->DeviceID : st.error().message();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(nlohmann::json::parse(readFile(statePath()))["deviceId"], ids[0]);
}

// Sign-ins, sign-outs and update checks overlapping in many threads through the host methods. The service
// holds every update check for a moment, so that sign-ins land between a check's first load and its save.
// A check must never undo a sign-in, and a sign-in's fields always come from one and the same user.
TEST(AuthStateNoLoss, ConcurrentSignInsAndUpdateChecksLoseNothing) {
    ScopedConfigHome home;
    // What the handlers use is declared before the server, so it outlives the server's last handler;
    // the guard after the server lets held checks go before the server stops.
    std::atomic<int> userSeq{0};
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool holdChecks = false;
    int checksWaiting = 0;
    LoopbackServer service;
    struct ReleaseChecks {
        std::mutex& mu;
        std::condition_variable& cv;
        bool& hold;
        ~ReleaseChecks() {
            {
                std::lock_guard lock(mu);
                hold = false;
            }
            cv.notify_all();
        }
    } releaseChecks{gateMu, gateCv, holdChecks};
    service.server().Get(R"(/api/v1/wx/login/session/(.+))", [&](const httplib::Request&, httplib::Response& res) {
        int n = ++userSeq;
        nlohmann::json auth = {{"openId", "open-" + std::to_string(n)},
                               {"userNo", "U" + std::to_string(n)},
                               {"nickname", "用户" + std::to_string(n)},
                               {"accessToken", "token-" + std::to_string(n)}};
        res.set_content(nlohmann::json{{"status", "confirmed"}, {"auth", auth}}.dump(), "application/json");
    });
    // Checks can be held at the service until the test lets them go.
    service.server().Post("/api/v1/client/update/check", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::unique_lock lock(gateMu);
            ++checksWaiting;
            gateCv.notify_all();
            gateCv.wait(lock, [&] { return !holdChecks; });
            --checksWaiting;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        res.set_content(R"({"hasUpdate": false, "publishedAt": "2026-06-09T10:00:00+08:00"})", "application/json");
    });
    service.start();

    ScriptedShell shell;
    App app;
    app.overrideServiceURL(service.url());
    app.startup(shell);
    const std::string deviceID = app.GetAuthStatus()->DeviceID;

    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto polled = app.PollWechatLoginSession("session-" + std::to_string(i));
                if (!polled || !polled->Authorized) ++failures;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 4; ++i) {
                if (!app.CheckAppUpdate()) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!app.GetAuthStatus()) ++failures;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // After everything a user is signed in (checks never undo a sign-in), the user's fields belong to
    // one and the same sign-in, and the device is the same.
    auto status = app.GetAuthStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Authorized);
    EXPECT_EQ(status->DeviceID, deviceID);
    const std::string n = status->OpenID.substr(std::string("open-").size());
    EXPECT_EQ(status->UserNo, "U" + n);
    EXPECT_EQ(status->Nickname, "用户" + n);
    auto state = app.client().loadOrCreateAuthState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->AccessToken, "token-" + n);

    // Round by round: a check that loaded the state before a sign-in and saves after it keeps both changes.
    for (int round = 0; round < 10; ++round) {
        ASSERT_FALSE(app.LogoutAuth());
        {
            std::lock_guard lock(gateMu);
            holdChecks = true;
        }
        std::thread check([&] { EXPECT_TRUE(app.CheckAppUpdate()); });
        bool held = false;
        {
            // The check has loaded and is waiting; bounded, so a check that never asks fails the test.
            std::unique_lock lock(gateMu);
            held = gateCv.wait_for(lock, std::chrono::seconds(30), [&] { return checksWaiting > 0; });
        }
        auto signedIn = held ? app.PollWechatLoginSession("s") : Result<AuthStatus>(Error("not asked"));
        {
            std::lock_guard lock(gateMu);
            holdChecks = false;
        }
        gateCv.notify_all();
        check.join();
        ASSERT_TRUE(held) << "round " << round << ": the update check never reached the service";
        ASSERT_TRUE(signedIn);
        auto after = app.client().loadOrCreateAuthState();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->OpenID, signedIn->OpenID) << "round " << round;
        EXPECT_FALSE(after->AccessToken.empty()) << "round " << round;
        EXPECT_EQ(after->LastSeenPublishedAt, "2026-06-09T10:00:00+08:00") << "round " << round;
    }
    app.shutdown(shell);
}

}  // namespace
}  // namespace tq::test
