// The host against the reference service (the tq-devservice executable beside the test binary): a whole
// sign-in with the confirmation standing in for the phone, a wish kept by the service, an update offer
// with a digest that matches the package it serves, and the service's refusals in the contract's shape.
#include <openssl/evp.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "devservice_process.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

// EVP_Digest hashes the whole buffer in one call and sets len to 32 for SHA-256, so the result is
// 64 characters. The digits are lower case, which matters because the tests compare this text with
// the offer's digest by plain equality.
std::string sha256Hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    // Two hex digits and the terminating zero; %02x keeps the leading zero, so the byte 10 gives
    // "0a" and not "a".
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// Members are destroyed in reverse order: the app goes first, then the shell, then the service
// process, and only then its data folder and the config home. Keep service declared after data, or
// the folder would go while the process still runs on it.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(devServicePath())) TQ_SKIP_WHEN_MISSING("tq-devservice is not built beside the tests");
        service = std::make_unique<DevServiceProcess>(data.str());
        // An empty address means the process did not start or did not speak in time. The assertion
        // leaves SetUp before the app is started, and started stays false.
        ASSERT_FALSE(service->url().empty());
        // Set before startup, so that startup itself already runs with the test service's address.
        app.overrideServiceURL(service->url());
        app.startup(shell);
        started = true;
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed with a fatal assertion, so shutdown
        // must depend on startup having been reached.
        if (started) app.shutdown(shell);
    }
    // Talks to the service directly, past the app, for the /dev/ controls and for raw requests.
    // Each call makes a client of its own, so no connection is shared between requests or with the
    // app.
    httplib::Client admin() const { return httplib::Client(service->url()); }

    ScopedConfigHome home;
    TempDir data;
    std::unique_ptr<DevServiceProcess> service;
    ScriptedShell shell;
    App app;
    bool started = false;
};

TEST_F(DevServiceTest, SignInConfirmedThroughTheEntryPage) {
    auto session = app.CreateWechatLoginSession();
    ASSERT_TRUE(session) << session.error().message();
    // rfind with position 0 can match only at the start, so this is a "starts with" check that
    // yields 0 on a match.
    EXPECT_EQ(session->QRURL.rfind(service->url() + "/api/v1/wx/login/entry?session=", 0), 0u) << session->QRURL;

    auto pending = app.PollWechatLoginSession(session->SessionID);
    ASSERT_TRUE(pending) << pending.error().message();
    // Waiting for the confirmation is a successful poll with Authorized false and no message, not
    // an error.
    EXPECT_FALSE(pending->Authorized);
    EXPECT_EQ(pending->Message, "");

    // The entry page offers the confirmation; posting it stands in for the phone.
    auto page = admin().Get(session->QRURL.substr(service->url().size()).c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("确认登录"), std::string::npos);
    auto confirmed = admin().Post("/api/v1/wx/login/entry/confirm", "session=" + session->SessionID,
                                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 200);

    // The same call as before, now after the confirmation: the poll is what brings the sign-in to
    // the app, and GetAuthStatus below then reports the same OpenID.
    auto signedIn = app.PollWechatLoginSession(session->SessionID);
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    EXPECT_TRUE(signedIn->Authorized);
    EXPECT_EQ(signedIn->Message, "登录成功");
    EXPECT_EQ(signedIn->Nickname, "体验用户");
    EXPECT_FALSE(signedIn->UserNo.empty());
    auto status = app.GetAuthStatus();
    EXPECT_TRUE(status->Authorized);
    EXPECT_EQ(status->OpenID, signedIn->OpenID);

    // Another device cannot poll this session; an unknown session is refused with the service's text.
    auto other = app.client().PollWechatLoginSession("device-other", session->SessionID);
    // This goes through the app's client, because the app's own poll takes only a session and
    // leaves no way to name another device.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "登录会话与设备不匹配");
    auto unknown = app.PollWechatLoginSession("no-such-session");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "登录会话不存在");
}

TEST_F(DevServiceTest, ExpiredAndPictureSessions) {
    auto session = app.CreateWechatLoginSession();
    ASSERT_TRUE(session);
    // The service is told to expire the session, so the test need not wait for its real lifetime.
    auto expired = admin().Post(("/dev/sessions/" + session->SessionID + "/expire").c_str());
    ASSERT_TRUE(expired);
    auto polled = app.PollWechatLoginSession(session->SessionID);
    ASSERT_TRUE(polled);
    // Expiry arrives as the message of a successful poll, unlike the unknown session in the test
    // above, which is an error.
    EXPECT_EQ(polled->Message, "二维码已过期，请重新获取");

    // Picture mode: the link is a PNG that the host turns into a data URL.
    ASSERT_TRUE(admin().Post("/dev/behaviour", R"({"qrImage": true, "autoConfirmAfter": 2})", "application/json"));
    // A new session, made after the behaviour was changed; the first one has expired and cannot be
    // confirmed any more.
    auto pictured = app.CreateWechatLoginSession();
    ASSERT_TRUE(pictured);
    auto image = app.FetchRemoteImageDataURL(pictured->QRURL);
    ASSERT_TRUE(image) << image.error().message();
    // Each PNG file begins with the same signature, so its base64 text begins the same way too.
    EXPECT_EQ(image->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // These two polls count: with autoConfirmAfter at 2 the first must still be pending and the
    // second authorized. Another poll of this session before them would break the test.
    EXPECT_FALSE(app.PollWechatLoginSession(pictured->SessionID)->Authorized);
    EXPECT_TRUE(app.PollWechatLoginSession(pictured->SessionID)->Authorized);  // confirmed at the second poll
}

// Tests that look at the app while a request is under way hold the service instead of slowing it.
TEST_F(DevServiceTest, AHeldRequestAnswersOnlyOnceReleased) {
    ASSERT_TRUE(admin().Post("/dev/behaviour", R"({"hold": true})", "application/json"));
    // SubmitWish blocks until the service answers, so it runs on its own thread. Without
    // std::launch::async the call could be deferred until get(), and no request would ever be seen
    // as held.
    auto wish = std::async(std::launch::async, [this] { return app.SubmitWish("希望支持批量导出OFD文件", ""); });
    int held = 0;
    // Waits for the request to reach the service, at most 1000 rounds with 10 ms between them,
    // about ten seconds. The empty object changes no setting and only reads the state back.
    for (int i = 0; i < 1000 && held == 0; ++i) {
        auto state = admin().Post("/dev/behaviour", "{}", "application/json");
        ASSERT_TRUE(state);
        held = json::parse(state->body)["held"].get<int>();
        if (held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(held, 1);
    // A wait of zero only asks for the state: timeout means that the call is still running.
    EXPECT_EQ(wish.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(json::parse(admin().Get("/dev/wishes")->body).size(), 0u);
    ASSERT_TRUE(admin().Post("/dev/behaviour", R"({"hold": false})", "application/json"));
    // Bounded, so that a request never released fails here instead of blocking in get() below.
    ASSERT_EQ(wish.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // SubmitWish returns an error that tests true on failure, so false means that the wish was
    // accepted.
    EXPECT_FALSE(wish.get());
    EXPECT_EQ(json::parse(admin().Get("/dev/wishes")->body).size(), 1u);
}

TEST_F(DevServiceTest, WishesAreKeptAndInvalidOnesRefused) {
    ASSERT_FALSE(app.SubmitWish("  希望支持批量导出OFD文件  ", ""));
    ASSERT_FALSE(app.SubmitWish("希望支持全电发票的查验", "13800000000"));
    auto list = admin().Get("/dev/wishes");
    ASSERT_TRUE(list);
    auto wishes = json::parse(list->body);
    ASSERT_EQ(wishes.size(), 2u);
    // The spaces around the first wish are gone, and its empty phone is left out rather than kept
    // as an empty string.
    EXPECT_EQ(wishes[0]["feature"], "希望支持批量导出OFD文件");
    EXPECT_FALSE(wishes[0].contains("phone"));
    EXPECT_EQ(wishes[1]["phone"], "13800000000");
    EXPECT_EQ(wishes[1]["deviceId"], app.GetAuthStatus()->DeviceID);
    // The file holds one JSON object a line, so the text up to the first line break parses by
    // itself.
    EXPECT_EQ(json::parse(readFile(data / "wishes.jsonl").substr(0, readFile(data / "wishes.jsonl").find('\n')))["feature"],
              "希望支持批量导出OFD文件");

    // The service refuses on its own, in the contract's shape.
    auto shortWish = admin().Post("/api/v1/wish/submit", R"({"deviceId": "d", "productCode": "fp", "feature": "九个字九个字九个字"})",
                                  "application/json");
    ASSERT_TRUE(shortWish);
    EXPECT_EQ(shortWish->status, 400);
    // The wish has nine characters but 27 bytes in UTF-8, so this refusal shows that characters
    // are counted, not bytes.
    EXPECT_EQ(json::parse(shortWish->body)["error"], "期望功能至少需要10个字");
    auto notJSON = admin().Post("/api/v1/wish/submit", "feature=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(notJSON);
    EXPECT_EQ(notJSON->status, 400);
    EXPECT_TRUE(json::parse(notJSON->body).contains("error"));

    // A refusing service reaches the page as the service's own text.
    ASSERT_TRUE(admin().Post("/dev/behaviour", R"({"refuseStatus": 503})", "application/json"));
    EXPECT_EQ(app.SubmitWish("希望支持全电发票的查验", "").message(), "服务暂时不可用，请稍后再试");
}

TEST_F(DevServiceTest, UpdateOfferMatchesTheServedPackage) {
    // No release yet: no offer.
    auto none = app.CheckAppUpdate();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->HasUpdate);

    // The test hashes these bytes itself and expects the same digest in the offer, in the lookup
    // by address and over the downloaded body.
    const std::string package = "new build " + std::string(300000, 'x');
    writeFile(data / "updates/tq-invoice-99.0.0", package);
    // A release is a JSON file beside its package, tied to it by "file". Both are written while
    // the service runs, and the next check must find them without a restart.
    writeFile(data / "updates/99.0.0.json", json{{"version", "99.0.0"},
                                                    {"notes", "修复打印问题\n新增导出"},
                                                    {"force", true},
                                                    {"file", "tq-invoice-99.0.0"},
                                                    {"platform", "linux"},
                                                    {"publishedAt", "2026-07-01T10:00:00+08:00"}}
                                                   .dump());
    // A release for another platform is never offered to this build.
    writeFile(data / "updates/100.0.0.json", json{{"version", "100.0.0"}, {"file", "x.exe"}, {"platform", "windows"}}.dump());

    auto offer = app.CheckAppUpdate();
    ASSERT_TRUE(offer) << offer.error().message();
    EXPECT_TRUE(offer->HasUpdate);
    EXPECT_TRUE(offer->ForceUpdate);
    // Version 100.0.0 is higher but meant for windows, so the platform is sorted out before the
    // highest version is chosen.
    EXPECT_EQ(offer->LatestVersion, "99.0.0");
    EXPECT_EQ(offer->Changelog, "修复打印问题\n新增导出");
    EXPECT_EQ(offer->SHA256, sha256Hex(package));
    EXPECT_EQ(offer->DownloadURL, service->url() + "/downloads/tq-invoice-99.0.0");
    auto pending = app.client().GetPendingUpdateByURL(offer->DownloadURL);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(pending->SHA256, sha256Hex(package));

    auto download = admin().Get("/downloads/tq-invoice-99.0.0");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(sha256Hex(download->body), offer->SHA256);
    auto notOffered = admin().Get("/downloads/99.0.0.json");
    ASSERT_TRUE(notOffered);
    // The release's JSON file lies in the same folder as the package, yet only the package can be
    // downloaded.
    EXPECT_EQ(notOffered->status, 404);
}

}  // namespace
}  // namespace tq::test
