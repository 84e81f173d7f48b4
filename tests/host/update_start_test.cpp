// Starting an update through the host method: the checks before anything is downloaded, the events
// of a whole update up to the restart, the hand-off it asks for, and one update at a time.
#include <condition_variable>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/base/base64.h"
#include "update_test_support.h"

namespace tq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// UTF-8 text of UTF-16LE bytes (surrogate pairs joined), as PowerShell reads -EncodedCommand.
std::string utf8FromUtf16le(const std::string& bytes) {
    std::string out;
    const auto unitAt = [&](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unitAt(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unitAt(i + 2) - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// A gate that a server handler or a countdown sleep waits at until the test opens it.
class Gate {
public:
    void arrive() {
        std::unique_lock lock(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool waitForArrival() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
};

class UpdateStartTest : public UpdateFixture {
protected:
    void addRoutes() override {
        service.server().Get(R"(/pkg/.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/octet-stream");
        });
        service.server().Get("/slow/app.exe", [this](const httplib::Request&, httplib::Response& res) {
            slow.arrive();
            res.set_content(package, "application/octet-stream");
        });
    }
    // Both gates open before the server and the app stop (UpdateFixture::TearDown): a handler or the
    // countdown still waiting at one goes on, while the gates are alive.
    void TearDown() override {
        slow.open();
        countdown.open();
        UpdateFixture::TearDown();
    }
    bool waitForQuit() {
        for (int i = 0; i < 500 && shell.quitCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        return shell.quitCount() == 1;
    }

    const std::string package = std::string(700 * 1024, 'x') + "新版本";
    Gate slow;       // the package download waits here
    Gate countdown;  // the countdown's sleeps wait here, when a test routes them through it
};

TEST_F(UpdateStartTest, ChecksComeFirstAndEmitNothing) {
    const std::string url = service.url() + "/pkg/app.exe";
    struct Case {
        std::string address;
        std::string message;
    };
    auto run = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(app.StartAppUpdate(c.address).message(), c.message) << c.address;
    };
    run({{"", "下载地址不能为空"},
         {" \t\n　", "下载地址不能为空"},
         {"app.exe", "下载地址格式不正确"},
         {"//", "更新信息已过期，请重新检查更新"},
         {"http://127.0.0.1/a\x01.exe", "下载地址格式不正确"},
         {url, "更新信息已过期，请重新检查更新"}});

    offerPackage("/pkg/app.exe", sha256Hex(package));
    std::string upper = url;
    for (size_t i = upper.find("/pkg"); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    run({{upper, "更新信息已变更，请重新检查更新"}, {url + "?v=1", "更新信息已变更，请重新检查更新"}});

    offerPackage("/pkg/app.exe", "   ");
    run({{url, "更新包校验信息缺失，请重新检查更新"}});

    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(launcher->launches().empty());
    EXPECT_TRUE(tmp.updateFolders().empty());
    EXPECT_EQ(service.requests().size(), 2u);  // only the two checks
}

TEST_F(UpdateStartTest, WholeUpdateHandsOffThenCountsDownAndQuits) {
    // The system's temporary folder has an apostrophe, a typographic quote and brackets in its name.
    const std::string quotedTemp = tmp.dir() / "O'Brien\u2019s [1]";
    fs::create_directory(quotedTemp);
    ::setenv("TMPDIR", quotedTemp.c_str(), 1);  // ScopedTempHome puts the old value back

    const std::string url = service.url() + "/pkg/app.exe";
    offerPackage("/pkg/app.exe", sha256Hex(package));
    Error err = app.StartAppUpdate("  " + url + "\n");
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(waitForQuit());

    const auto lines = eventLines();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "5 download 正在下载新版本");
    const std::vector<std::string> tail(lines.end() - 8, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "80 download 下载完成，正在校验更新包",
                        "88 install 正在准备重启并安装",
                        "98 complete 安装程序已启动，正在准备重启应用",
                        "app:update:completed 安装程序已启动，应用将在 3 秒后自动重启",
                        "98 complete 安装程序已启动，应用将在 3 秒后自动重启",
                        "98 complete 安装程序已启动，应用将在 2 秒后自动重启",
                        "98 complete 安装程序已启动，应用将在 1 秒后自动重启",
                        "100 complete 正在重启应用",
                    }));
    for (size_t i = 1; i + 8 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"((\d|[1-6]\d|7[0-5]) download 正在下载新版本（.*MB / 0\.7MB）)"))) << lines[i];
    // One second between the countdown's events.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));

    // The hand-off: the verified file, this executable, its folder, the log beside the download, this
    // process; the PowerShell script carries exactly these.
    const auto launches = launcher->launches();
    ASSERT_EQ(launches.size(), 1u);
    const UpdateHandOff& h = launches[0];
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(quotedTemp)) folders.push_back(e.path().filename().string());
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_EQ(folders[0].rfind("tq-auth-update-", 0), 0u) << folders[0];
    EXPECT_TRUE(tmp.updateFolders().empty()) << "nothing in the old temporary folder";
    const std::string folder = quotedTemp + "/" + folders[0];
    EXPECT_EQ(h.source, folder + "/app.exe");
    EXPECT_EQ(readFile(h.source), package);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(h.target, exe);
    EXPECT_EQ(h.workDir, fs::path(exe).parent_path().string());
    EXPECT_EQ(h.logFile, folder + "/update.log");
    EXPECT_EQ(h.processID, static_cast<int64_t>(::getpid()));
    EXPECT_EQ(h.program, "powershell.exe");
    ASSERT_EQ(h.arguments.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(h.arguments.begin(), h.arguments.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-EncodedCommand"}));

    // The script, decoded and written out here: the download's folder with its quotes doubled. The
    // parts that differ from run to run (this test's folder, the executable) hold no quote character.
    for (const std::string& plain : {tmp.dir().str(), exe}) {
        for (const char* quote : {"'", "\u2018", "\u2019", "\u201A", "\u201B"})
            ASSERT_EQ(plain.find(quote), std::string::npos) << plain;
    }
    const std::string quotedFolder = tmp.dir().str() + "/O''Brien\u2019\u2019s [1]/" + folders[0];
    const std::string expectedScript =
        "$ErrorActionPreference = 'Stop'\n"
        "$source = '" + quotedFolder + "/app.exe'\n"
        "$target = '" + exe + "'\n"
        "$workDir = '" + fs::path(exe).parent_path().string() + "'\n"
        "$logFile = '" + quotedFolder + "/update.log'\n"
        "try {\n"
        "  while (Get-Process -Id " + std::to_string(::getpid()) + " -ErrorAction SilentlyContinue) { Start-Sleep -Milliseconds 200 }\n"
        "  Copy-Item -LiteralPath $source -Destination $target -Force\n"
        "  Start-Process -FilePath $target -WorkingDirectory $workDir\n"
        "  Remove-Item -LiteralPath $source -Force -ErrorAction SilentlyContinue\n"
        "  Add-Content -LiteralPath $logFile -Value ('更新成功: ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'))\n"
        "} catch {\n"
        "  Add-Content -LiteralPath $logFile -Value ('更新失败: ' + $_.Exception.Message)\n"
        "}\n";
    Result<std::string> decoded = base64Decode(h.arguments[6]);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(utf8FromUtf16le(*decoded), expectedScript);

    // Still claimed: the application is about to quit.
    EXPECT_EQ(app.StartAppUpdate(url).message(), "已有更新正在进行，请等待其完成");
}

TEST_F(UpdateStartTest, LaunchFailureRemovesTheDownloadAndAllowsAnotherTry) {
    const std::string url = service.url() + "/pkg/app.exe";
    offerPackage("/pkg/app.exe", sha256Hex(package));
    launcher->failWith("没有那个文件或目录");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(app.StartAppUpdate(url).message(), "启动更新脚本失败: 没有那个文件或目录");
        const auto lines = eventLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "88 install 正在准备重启并安装");
        EXPECT_EQ(lines.back(), "app:update:failed 启动更新脚本失败: 没有那个文件或目录");
        EXPECT_TRUE(tmp.updateFolders().empty());
    }
    EXPECT_EQ(launcher->launches().size(), 2u);
    EXPECT_EQ(shell.quitCount(), 0);
}

TEST_F(UpdateStartTest, SecondStartIsRefusedWhileOneRunsAndDuringTheCountdown) {
    app.updates.setClock([this] { return clock.now(); }, [&](std::chrono::milliseconds) { countdown.arrive(); });
    const std::string url = service.url() + "/slow/app.exe";
    offerPackage("/slow/app.exe", sha256Hex(package));

    Error first;
    std::thread running([&] { first = app.StartAppUpdate(url); });
    ASSERT_TRUE(slow.waitForArrival());
    const size_t eventsBefore = shell.events().size();
    EXPECT_EQ(app.StartAppUpdate(url).message(), "已有更新正在进行，请等待其完成");
    EXPECT_EQ(shell.events().size(), eventsBefore);  // the refusal sends nothing to the page

    slow.open();
    running.join();
    ASSERT_FALSE(first) << first.message();
    ASSERT_TRUE(countdown.waitForArrival());
    EXPECT_EQ(app.StartAppUpdate(url).message(), "已有更新正在进行，请等待其完成");
    EXPECT_EQ(launcher->launches().size(), 1u);
    countdown.open();
    ASSERT_TRUE(waitForQuit());
}

}  // namespace
}  // namespace tq::test
