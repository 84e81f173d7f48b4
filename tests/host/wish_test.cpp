// Sending a feature wish through the host method to a loopback service: the length rule in code points,
// the request's keys, the phone left out when blank, and the failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

class WishTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.server().Post("/api/v1/wish/submit", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(reply, "application/json");
        });
        service.start();
        app.overrideServiceURL(service.url());
        app.startup(shell);
    }
    // The server stops here, while the members its handler uses (declared after it) are alive.
    void TearDown() override {
        app.shutdown(shell);
        service.stop();
    }
    std::string deviceID() { return app.GetAuthStatus()->DeviceID; }

    ScopedConfigHome home;
    LoopbackServer service;
    ScriptedShell shell;
    App app;
    int status = 200;
    std::string reply = R"({"ok": true})";
};

TEST_F(WishTest, ShortWishesAreRefusedWithoutARequest) {
    const std::string cases[] = {
        "",
        "  一二三四五六七八九  ",              // nine characters, blanks around
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",  // five outside the BMP
        "\u3000abcdefghi\u3000",
    };
    for (const auto& feature : cases) {
        SCOPED_TRACE(feature);
        Error err = app.SubmitWish(feature, "13800000000");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), "期望功能至少需要10个字");
        // The service client checks again on its own.
        Error direct = app.client().SubmitWish("device-x", feature, "");
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct.message(), "期望功能至少需要10个字");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WishTest, WishIsSentTrimmedWithKeysInOrder) {
    const std::string id = deviceID();
    struct Case {
        std::string feature;
        std::string phone;
        std::string body;
    };
    const Case cases[] = {
        {"  一二三四五六七八九十  ", "", R"({"deviceId":")" + id + R"(","productCode":"fp","feature":"一二三四五六七八九十"})"},
        {"增加OFD转PDF的功能", " \t ", R"({"deviceId":")" + id + R"(","productCode":"fp","feature":"增加OFD转PDF的功能"})"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80五个汉字呢", " 138-0000 ",
         R"({"deviceId":")" + id + R"(","productCode":"fp","feature":"😀😀😀😀😀五个汉字呢","phone":"138-0000"})"},
        {"发票查验功能很需要啊", "abc", R"({"deviceId":")" + id + R"(","productCode":"fp","feature":"发票查验功能很需要啊","phone":"abc"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature);
        size_t before = service.requests().size();
        Error err = app.SubmitWish(c.feature, c.phone);
        ASSERT_FALSE(err) << err.message();
        auto seen = service.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().path, "/api/v1/wish/submit");
        EXPECT_EQ(seen.back().body, c.body);
        EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    }
}

TEST_F(WishTest, ServiceRefusalAndBrokenStateAreReported) {
    status = 400;
    reply = R"({"error": "  心愿内容含有不支持的字符 "})";
    Error refused = app.SubmitWish("一二三四五六七八九十", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.message(), "心愿内容含有不支持的字符");

    fs::remove_all(home.appDir());
    writeFile(home.appDir(), "a file where the folder should be");
    Error broken = app.SubmitWish("一二三四五六七八九十", "");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken.message().rfind("读取设备信息失败: 创建授权目录失败: ", 0), 0u) << broken.message();
    // The length rule comes first.
    EXPECT_EQ(app.SubmitWish("太短", "").message(), "期望功能至少需要10个字");
}

}  // namespace
}  // namespace tq::test
