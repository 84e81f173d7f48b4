// The configuration folder and window_layout.json, and the window geometry at start-up and shutdown.
#include <future>
#include <sys/stat.h>

#include "app/app.h"
#include "core/service/api_client.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

// Checks where window_layout.json lies, how it is written and read, and how App uses it to place
// the window. The first group of tests calls APIClient directly with the configuration below,
// whose service address is not needed for local files. The second group runs App against a
// ScriptedShell, which records the size, position and centre calls: startup applies a usable saved
// layout or computes one from the screens, and shutdown saves the window's geometry for the next
// start. Both groups share one fixture with its own configuration folder and a fixed umask.
ClientConfig testConfig() { return ClientConfig{"fp", "http://127.0.0.1:1", "tq_auth", "26.6.9"}; }

// Waits (bounded) until thread `tid` of this process sleeps, blocked as on a condition variable, or
// until `call` has finished; either way the call has got as far as it can.
template <typename T>
void waitUntilBlockedOrDone(pid_t tid, std::future<T>& call) {
    // Linux lists each thread of the process here; the state of the whole process would describe
    // the main thread, not the caller.
    const std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        // Asked before the thread's file is read, because that file disappears once the thread has
        // ended.
        if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
        // "tid (name) state ...": the state follows the last ')'.
        const std::string stat = readFile(statPath);
        // The name may hold brackets and blanks itself, so the search runs from the end. In "12
        // (a) S 1" the last ')' is at 5 and the state at 7.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Records a failure without ending the test, so the caller goes on and can still release the
    // waiting call.
    ADD_FAILURE() << "the call neither finished nor blocked";
}

class WindowLayoutTest : public ::testing::Test {
protected:
    // With 022 a file asked for as 0666 gets 0644 and a folder asked for as 0777 gets 0755,
    // whatever the user's own setting. The mask belongs to the whole process, so TearDown puts the
    // old one back.
    void SetUp() override { oldMask = ::umask(022); }
    void TearDown() override { ::umask(oldMask); }
    std::string layoutFile() const { return home.appDir() + "/window_layout.json"; }

    mode_t oldMask = 0;
    ScopedConfigHome home;
};

TEST_F(WindowLayoutTest, SaveWritesTheExactFileFormat) {
    APIClient client(testConfig());
    // A longer earlier file is replaced, not partly overwritten.
    writeFile(layoutFile(), std::string(500, ' '));
    ASSERT_FALSE(client.SaveWindowLayout({-5, 20, 1300, 900}));
    // The whole text is fixed: two blanks of indentation, this order of keys and no newline at the
    // end. Any of the 500 blanks left over would show here.
    EXPECT_EQ(readFile(layoutFile()), "{\n  \"x\": -5,\n  \"y\": 20,\n  \"width\": 1300,\n  \"height\": 900\n}");
    EXPECT_EQ(fileMode(layoutFile()), 0644u);

    // With the folder gone, the save has to make it again before it can write the file.
    fs::remove_all(home.appDir());
    ASSERT_FALSE(client.SaveWindowLayout({1, 2, 3, 4}));
    EXPECT_EQ(fileMode(home.appDir()), 0755u);
    EXPECT_EQ(fileMode(layoutFile()), 0644u);

    // Four different values, so two fields swapped on the way out or in would be noticed.
    Result<WindowLayout> back = client.LoadWindowLayout();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->X, 1);
    EXPECT_EQ(back->Y, 2);
    EXPECT_EQ(back->Width, 3);
    EXPECT_EQ(back->Height, 4);
}

TEST_F(WindowLayoutTest, LoadDecodesWholeNumbersOnly) {
    struct Case {
        std::string content;
        bool ok;
        WindowLayout expected;
    };
    // Missing keys read as 0 and unknown ones are ignored. 1300.0 and 13e2 are whole in value but
    // written as floating-point numbers, so they are refused like 1300.5. 9223372036854775808 is
    // one above INT64_MAX and is refused rather than wrapped round to a negative number.
    const std::vector<Case> cases = {
        {R"({"x":10,"y":-20,"width":1300,"height":900,"maximised":true})", true, {10, -20, 1300, 900}},
        {R"({"height":700})", true, {0, 0, 0, 700}},
        {R"({"x":-9223372036854775808,"y":9223372036854775807,"width":1,"height":1})", true,
         {INT64_MIN, INT64_MAX, 1, 1}},
        {R"({"x":0,"y":0,"width":1300.5,"height":900})", false, {}},
        {R"({"x":0,"y":0,"width":1300.0,"height":900})", false, {}},
        {R"({"x":0,"y":0,"width":13e2,"height":900})", false, {}},
        {R"({"x":"0","y":0,"width":1300,"height":900})", false, {}},
        {R"({"x":9223372036854775808,"y":0,"width":1300,"height":900})", false, {}},
        {R"([1300, 900])", false, {}},
        {"{\"x\":1,", false, {}},
        {"", false, {}},
    };
    APIClient client(testConfig());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(layoutFile(), c.content);
        Result<WindowLayout> got = client.LoadWindowLayout();
        ASSERT_EQ(got.ok(), c.ok) << (got ? "" : got.error().message());
        if (!c.ok) {
            EXPECT_FALSE(got.error().message().empty());
            // A failed load holds no layout, so the fields below must not be read.
            continue;
        }
        EXPECT_EQ(got->X, c.expected.X);
        EXPECT_EQ(got->Y, c.expected.Y);
        EXPECT_EQ(got->Width, c.expected.Width);
        EXPECT_EQ(got->Height, c.expected.Height);
    }

    fs::remove(layoutFile());
    // A missing file is an error as well, not a layout of zeros.
    EXPECT_FALSE(client.LoadWindowLayout().ok());
}

TEST_F(WindowLayoutTest, ConfigurationFolderLocation) {
    APIClient client(testConfig());
    Result<std::string> path = client.windowLayoutPath();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, layoutFile());

    // Without $XDG_CONFIG_HOME (or with a relative one) the folder lies in ~/.config.
    TempDir fakeHome;
    // Copied into a string, because the pointer from getenv may no longer hold once setenv has
    // changed the variable.
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", fakeHome.str().c_str(), 1);
    // The cast gives both entries the type const char*; a bare nullptr next to a string literal
    // would leave the list without a common type.
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir"}) {
        if (xdg) ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        path = client.windowLayoutPath();
        ASSERT_TRUE(path) << path.error().message();
        EXPECT_EQ(*path, fakeHome / ".config/tq_auth/window_layout.json");
        // Asking for the path also creates the folder, so a caller can write the file straight
        // away.
        EXPECT_TRUE(fs::is_directory(fakeHome / ".config/tq_auth"));
    }
    ::setenv("HOME", oldHome.c_str(), 1);

    // A configuration folder that cannot be made.
    writeFile(home.dir() / "plainfile", "x");
    ::setenv("XDG_CONFIG_HOME", (home.dir() / "plainfile").c_str(), 1);
    path = client.windowLayoutPath();
    ASSERT_FALSE(path);
    // The message names the path that is in the way, here the plain file, and not the folder that
    // was to be made below it.
    EXPECT_EQ(path.error().message(), "创建配置目录失败: " + (home.dir() / "plainfile") + ": 不是目录");
    // The caller chooses the opening words, so the same failure reads differently for the sign-in
    // state and for the window layout.
    EXPECT_EQ(client.configDirPath("创建授权目录失败").error().message(),
              "创建授权目录失败: " + (home.dir() / "plainfile") + ": 不是目录");
    // The save passes the path error on unchanged, without a second prefix.
    EXPECT_EQ(client.SaveWindowLayout({1, 2, 3, 4}).message(), path.error().message());
}

// ---- start-up and shutdown geometry ----

class StartupGeometryTest : public WindowLayoutTest {};

TEST_F(StartupGeometryTest, ComputedFromThePrimaryScreen) {
    struct Case {
        std::string name;
        std::vector<ScreenInfo> screens;
        // What the app asks for and what the window ends up with are kept apart, because the shell
        // applies its minimum height: for 720 rows the app asks for 576 and the window gets 600.
        std::string sizeCall;
        std::pair<int64_t, int64_t> shown;
    };
    // The height is 80% of the deciding screen's rows without the fraction, and the width about
    // 1.448 times the height: 1080 rows give 864 and 1251, 768 rows give 614 (from 614.4) and 889.
    const std::vector<Case> cases = {
        {"1920x1080 at 100%", {{1920, 1080, true}}, "size 1251x864", {1251, 864}},
        {"768 high", {{1366, 768, true}}, "size 889x614", {889, 614}},
        {"720 high: raised to the minimum height", {{1280, 720, true}}, "size 834x576", {834, 600}},
        {"1080 rows at 125%", {{1536, 864, true}}, "size 1001x691", {1001, 691}},
        {"primary listed second", {{2560, 1440, false}, {1920, 1080, true}}, "size 1251x864", {1251, 864}},
        {"none primary: the first decides", {{2560, 1440, false}, {1920, 1080, false}}, "size 1668x1152", {1668, 1152}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedShell shell;
        shell.setScreens(c.screens);
        App app;
        app.startup(shell);
        // The order is part of the check: centring depends on the size, so the size has to be set
        // first.
        EXPECT_EQ(shell.calls(), (std::vector<std::string>{c.sizeCall, "centre"}));
        EXPECT_EQ(shell.size(), c.shown);
    }
}

TEST_F(StartupGeometryTest, NoScreensKeepsTheDefault) {
    ScriptedShell empty;
    empty.setScreens({});
    ScriptedShell failing;
    failing.failScreens("屏幕列表不可用");
    // An empty list and a failed query end the same way: the app makes no call and the window
    // keeps the size it was created with.
    for (ScriptedShell* shell : {&empty, &failing}) {
        App app;
        app.startup(*shell);
        EXPECT_TRUE(shell->calls().empty());
        EXPECT_EQ(shell->size(), std::make_pair(int64_t{1024}, int64_t{768}));
    }
}

TEST_F(StartupGeometryTest, RememberedLayout) {
    struct Case {
        std::string content;
        std::vector<std::string> calls;
    };
    // The calls made without a usable layout, the same as for a 1920x1080 screen in the test
    // above.
    const std::vector<std::string> computed = {"size 1251x864", "centre"};
    // Width and height must both be above zero, while x and y may be negative. One bad value
    // discards the whole layout, so the good position 10,10 is not used with a computed size.
    const std::vector<Case> cases = {
        // Applied unchanged, even outside every screen: size first, then position.
        {R"({"x":-3000,"y":50,"width":1300,"height":900})", {"size 1300x900", "position -3000,50"}},
        {R"({"x":10,"y":10,"width":1300,"height":0})", computed},
        {R"({"x":10,"y":10,"width":-1,"height":900})", computed},
        {R"({"x":10,"y":10,"width":1300.5,"height":900})", computed},
        {"not json", computed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(layoutFile(), c.content);
        ScriptedShell shell;
        App app;
        app.startup(shell);
        EXPECT_EQ(shell.calls(), c.calls);
        // A bad file stays until the next shutdown overwrites it.
        EXPECT_EQ(readFile(layoutFile()), c.content);
    }
}

TEST_F(StartupGeometryTest, ShutdownRemembersTheWindowForTheNextStart) {
    {
        ScriptedShell shell;
        App app;
        app.startup(shell);
        // Moved after startup, so the saved values can come from nowhere but the window as it
        // stands at shutdown.
        shell.placeWindow(-40, 25, 1200, 810);
        app.shutdown(shell);
    }
    EXPECT_EQ(readFile(layoutFile()), "{\n  \"x\": -40,\n  \"y\": 25,\n  \"width\": 1200,\n  \"height\": 810\n}");

    ScriptedShell next;
    // A new App and a new shell share nothing with the first pair but the file, so the geometry
    // must have come from there.
    App app;
    app.startup(next);
    EXPECT_EQ(next.calls(), (std::vector<std::string>{"size 1200x810", "position -40,25"}));
    EXPECT_EQ(next.position(), std::make_pair(int64_t{-40}, int64_t{25}));
}

TEST_F(StartupGeometryTest, ShutdownFailureGoesToStandardError) {
    ScriptedShell shell;
    App app;
    app.startup(shell);
    // The folder is made unusable after startup, so the save at shutdown is the step that fails.
    writeFile(home.dir() / "plainfile", "x");
    ::setenv("XDG_CONFIG_HOME", (home.dir() / "plainfile").c_str(), 1);
    ::testing::internal::CaptureStderr();
    app.shutdown(shell);
    // The complete output is compared, so the failure is reported once, on one line. Shutdown
    // itself carries on and returns.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "保存窗口布局失败: 创建配置目录失败: " + (home.dir() / "plainfile") + ": 不是目录\n");
}

TEST_F(StartupGeometryTest, ClientBuiltFromTheBuildConfiguration) {
    ScriptedShell shell;
    App app;
    app.startup(shell);
    const ClientConfig& cfg = app.client().config();
    EXPECT_EQ(cfg.ProductCode, "fp");
    EXPECT_EQ(cfg.ConfigDir, "tq_auth");
    EXPECT_EQ(cfg.CurrentVersion, "26.6.9");
    EXPECT_EQ(cfg.ServerURL, TQ_TEST_SERVICE_URL);

    App overridden;
    // The address has to be set before startup, which builds the client with it; it then replaces
    // the built-in one.
    overridden.overrideServiceURL("http://127.0.0.1:9/svc");
    overridden.startup(shell);
    EXPECT_EQ(overridden.client().config().ServerURL, "http://127.0.0.1:9/svc");
}

TEST_F(StartupGeometryTest, CallsBeforeStartupWaitForTheClient) {
    writeFile(home.dir() / "in/a.pdf", "%PDF");
    App app;
    std::promise<pid_t> callerTid;
    // The async policy gives the call its own thread. A deferred call would not run before get(),
    // so the thread ID would not arrive and the wait for it below would hang.
    auto early = std::async(std::launch::async, [&] {
        callerTid.set_value(static_cast<pid_t>(::gettid()));
        return app.LoadInvoiceFiles({home.dir() / "in/a.pdf"});
    });
    // Still waiting once it has got as far as it can: there is no client yet.
    waitUntilBlockedOrDone(callerTid.get_future().get(), early);
    // EXPECT rather than ASSERT: leaving the test here would destroy the future, whose destructor
    // waits for a call that startup has not yet released.
    EXPECT_EQ(early.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ScriptedShell shell;
    app.startup(shell);
    // Startup has supplied the client, so the waiting call goes on by itself and returns the file
    // as if it had been made later.
    Result<std::vector<InvoiceFileData>> files = early.get();
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->at(0).Name, "a.pdf");
}

}  // namespace
}  // namespace tq::test
