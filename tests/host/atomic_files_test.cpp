// Files the program replaces (the sign-in state, the window layout, saved documents) are never seen torn:
// not by a writer killed halfway, not by a second copy of the program reading while the first writes.
#include <csignal>
#include <random>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/service/api_client.h"
#include "core/base/file_io.h"
#include "host_test_support.h"

namespace tq::test {
namespace {

// Waits for a child process; its exit status, or -1 when it was killed.
int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicFiles, AWriterKilledMidSaveLeavesTheOldContentOrTheNew) {
    TempDir dir;
    const std::string path = dir / "合并.pdf";
    // Large enough that a write takes a while, so the kill lands inside it.
    constexpr size_t kSize = 16u << 20;
    const std::string versions[] = {std::string(kSize, 'a'), std::string(kSize + 4096, 'b')};
    ASSERT_FALSE(replaceWholeFile(path, versions[0]));

    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delayUs(0, 60000);
    int had = 0, sawOld = 0, sawNew = 0;
    for (int round = 0; round < 12; ++round) {
        const int want = 1 - had;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) (void)replaceWholeFile(path, versions[want]);  // until killed
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(pid, SIGKILL);
        EXPECT_EQ(waitChild(pid), -1);

        const std::string seen = readFile(path);
        if (seen == versions[had]) {
            ++sawOld;
        } else if (seen == versions[want]) {
            ++sawNew;
            had = want;
        } else {
            FAIL() << "round " << round << ": a torn file of " << seen.size() << " bytes";
        }
    }
    EXPECT_EQ(sawOld + sawNew, 12);
}

// The sign-in made by one copy of the program survives any number of loads and saves by two copies running
// at once: neither ever reads a damaged or empty state (which would sign the user out and make a new device).
TEST(AtomicFiles, TwoCopiesSavingAndLoadingTheStateNeverSeeItDamaged) {
    ScopedConfigHome home;
    const ClientConfig config{"fp", "http://127.0.0.1:9", "tq_auth", "26.6.9"};
    std::string deviceID;
    {
        APIClient client(config);
        auto st = client.loadOrCreateAuthState();
        ASSERT_TRUE(st) << st.error().message();
        st->OpenID = "open-1";
        st->UserNo = "U1";
        st->Nickname = "用户一";
        st->AccessToken = "token-1";
        ASSERT_FALSE(client.saveAuthState(*st));
        deviceID = st->DeviceID;
    }

    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            APIClient client(config);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int round = 0;
            while (std::chrono::steady_clock::now() < until) {
                auto st = client.loadOrCreateAuthState();
                if (!st) {
                    std::fprintf(stderr, "load failed: %s\n", st.error().message().c_str());
                    ::_exit(2);
                }
                if (st->DeviceID != deviceID || st->AccessToken != "token-1" || st->OpenID != "open-1" ||
                    st->Nickname != "用户一") {
                    std::fprintf(stderr, "round %d: device %s, token %s, user %s\n", round, st->DeviceID.c_str(),
                                 st->AccessToken.empty() ? "(none)" : "set", st->OpenID.c_str());
                    ::_exit(3);
                }
                st->LastVerifyAt = std::to_string(c) + "-" + std::to_string(round++);
                if (Error e = client.saveAuthState(*st)) {
                    std::fprintf(stderr, "save failed: %s\n", e.message().c_str());
                    ::_exit(4);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
    EXPECT_FALSE(fs::exists(home.appDir() + "/auth_state.json.bak"));

    // Nothing but the state, its key and no temporary files are left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.appDir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"auth_state.json", "auth_token.key"}));
}

}  // namespace
}  // namespace tq::test
