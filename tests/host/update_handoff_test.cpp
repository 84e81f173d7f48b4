// The POSIX hand-off really run: it waits for a real process to end, copies the new build over an
// "installed" executable, starts it in its folder, removes the download and logs one line. The paths
// hold apostrophes, blanks, Chinese, characters beyond the BMP and shell syntax, which must arrive
// as plain values.
#ifndef _WIN32
#include <csignal>
#include <algorithm>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/update/process_launcher.h"
#include "host_test_support.h"

extern char** environ;

namespace tq::test {
namespace {

using namespace std::chrono_literals;

pid_t spawnProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (fs::exists(path) && fs::file_size(path) > 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;                // the kernel's short name
    std::vector<std::string> args;   // empty once it has ended
};

// The processes of this machine, read from /proc.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pidText = e.path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ...": the name may hold blanks and brackets, so cut at the last ')'.
        const std::string stat = readFile((e.path() / "stat").string());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        ProcessEntry p;
        p.pid = std::stoi(pidText);
        p.name = stat.substr(open + 1, close - open - 1);
        p.parent = std::atoi(stat.c_str() + close + 4);
        const std::string cmdline = readFile((e.path() / "cmdline").string());
        for (size_t at = 0; at < cmdline.size();) {
            const size_t end = cmdline.find('\0', at);
            p.args.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The hand-off this process started for `source`, or 0 once it has ended. It runs detached and no
// handle of it comes back, so it is found by the download path among its arguments.
pid_t runningHandOff(const std::string& source) {
    for (const ProcessEntry& p : processes()) {
        if (p.parent == ::getpid() && std::find(p.args.begin(), p.args.end(), source) != p.args.end()) return p.pid;
    }
    return 0;
}

// Waits (bounded) until the hand-off has ended, so that everything it was going to do is done.
bool waitForHandOffEnd(const std::string& source, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (runningHandOff(source) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Waits (bounded) until the hand-off has gone round its wait `rounds` times, each time finding the
// process alive and going to sleep; returns the rounds seen, fewer if the hand-off ended first.
int waitForWaitRounds(const std::string& source, int rounds, std::chrono::milliseconds limit = 30s) {
    pid_t handOff = 0;
    for (auto end = std::chrono::steady_clock::now() + 15s; handOff == 0 && std::chrono::steady_clock::now() < end;) {
        handOff = runningHandOff(source);
        if (handOff == 0) std::this_thread::sleep_for(20ms);
    }
    std::set<pid_t> sleeps;
    for (auto end = std::chrono::steady_clock::now() + limit;
         handOff != 0 && static_cast<int>(sleeps.size()) < rounds && std::chrono::steady_clock::now() < end;) {
        bool alive = false;
        for (const ProcessEntry& p : processes()) {
            if (p.pid == handOff && !p.args.empty()) alive = true;
            if (p.parent == handOff && p.name == "sleep") sleeps.insert(p.pid);
        }
        if (!alive) break;
        std::this_thread::sleep_for(20ms);
    }
    return static_cast<int>(sleeps.size());
}

class HandOffTest : public ::testing::Test {
protected:
    void SetUp() override {
        installDir = root / "O'Brien 的 $(touch INJECTED) `touch INJECTED2` \"q\" ; 安装𝄞";
        downloadDir = root / "tq-auth-update-7 'x' 😀";
        fs::create_directories(installDir);
        fs::create_directories(downloadDir);
        target = (fs::path(installDir) / "发票 助手's").string();
        source = (fs::path(downloadDir) / "app.exe").string();
        writeFile(target, "#!/bin/sh\necho old\n");
        fs::permissions(target, fs::perms(0755));
        // The new build notes where and with how many arguments it was started.
        writeFile(source, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$PWD\" \"$#\" > ./started\n");
        fs::permissions(source, fs::perms(0644));  // as downloaded
    }

    UpdateHandOff handOff(int64_t pid) const {
        UpdateHandOff h;
        h.program = "powershell.exe";
        h.source = source;
        h.target = target;
        h.workDir = installDir.string();
        h.logFile = (downloadDir / "update.log").string();
        h.processID = pid;
        return h;
    }

    TempDir root;
    fs::path installDir, downloadDir;
    std::string target, source;
};

TEST_F(HandOffTest, ValuesTravelAsArgumentsNeverAsScriptText) {
    const auto h = handOff(12345);
    const auto cmd = posixHandOffCommand(h);
    ASSERT_EQ(cmd.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 4, cmd.end()),
              (std::vector<std::string>{h.source, h.target, h.workDir, h.logFile, "12345"}));
    EXPECT_EQ(cmd[2], posixHandOffScript());
}

TEST_F(HandOffTest, WaitsForTheProcessThenReplacesStartsRemovesAndLogs) {
    const pid_t waited = spawnProcess({"/bin/sleep", "1000"});
    auto launcher = makeSystemProcessLauncher();
    ASSERT_FALSE(launcher->launch(handOff(waited)));

    // Nothing happens while the process lives: the hand-off finds it alive round after round.
    EXPECT_EQ(waitForWaitRounds(source, 3), 3) << "the hand-off did not keep waiting for the process";
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(downloadDir / "update.log"));

    // Ended but not yet collected by its parent: that counts as ended.
    ::kill(waited, SIGKILL);
    const std::string log = (downloadDir / "update.log").string();
    ASSERT_TRUE(waitForFile(log));
    ASSERT_TRUE(waitForFile((installDir / "started").string()));
    int status = 0;
    ::waitpid(waited, &status, 0);

    EXPECT_EQ(readFile(target), "#!/bin/sh\nprintf '%s\\n%s\\n' \"$PWD\" \"$#\" > ./started\n");
    EXPECT_NE(static_cast<unsigned>(fs::status(target).permissions()) & 0100u, 0u);  // still executable
    EXPECT_EQ(readFile((installDir / "started").string()), installDir.string() + "\n0\n");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(std::regex_match(readFile(log), std::regex("更新成功: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n")))
        << readFile(log);
    for (const fs::path& dir : {installDir, root.path(), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(dir / "INJECTED")) << dir;
        EXPECT_FALSE(fs::exists(dir / "INJECTED2")) << dir;
    }
}

TEST_F(HandOffTest, FailedCopyIsLoggedAndNothingStarts) {
    // A process that has already ended and been collected.
    const pid_t gone = spawnProcess({"/bin/true"});
    int status = 0;
    ::waitpid(gone, &status, 0);

    UpdateHandOff h = handOff(gone);
    h.target = (installDir / "missing folder" / "app").string();  // the copy cannot land there
    ASSERT_FALSE(makeSystemProcessLauncher()->launch(h));

    const std::string log = (downloadDir / "update.log").string();
    ASSERT_TRUE(waitForFile(log));
    ASSERT_TRUE(waitForHandOffEnd(source));  // whatever it was going to do is done
    const std::string text = readFile(log);
    EXPECT_EQ(text.rfind("更新失败: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("更新失败: \n").size());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_TRUE(fs::exists(source));  // the download stays for another try
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(installDir / "started"));
}

}  // namespace
}  // namespace tq::test
#endif
