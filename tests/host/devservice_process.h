#pragma once
// The reference service (the tq-devservice executable beside the test binary) run on a free loopback
// port with a data folder of its own, for the tests that talk to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"

namespace tq::test {

inline std::string devServicePath() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "tq-devservice").string();
}

// Runs tq-devservice on a free loopback port with a data folder of its own.
class DevServiceProcess {
public:
    explicit DevServiceProcess(const std::string& dataDir, std::vector<std::string> extra = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> args = {devServicePath(), "--port", "0", "--data-dir", dataDir};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line names the address: "tq-devservice 监听 http://127.0.0.1:PORT，…". Read with a
        // bound: a service that neither speaks nor ends leaves the address empty and fails the test.
        std::string line;
        char c;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                line.clear();
                break;
            }
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        readFd_ = out[0];
        auto at = line.find("http://");
        if (at != std::string::npos) {
            auto end = line.find_first_not_of("0123456789", line.find(':', at + 7) + 1);
            url_ = line.substr(at, end - at);
        }
    }
    ~DevServiceProcess() {
        if (pid_ > 0) {
            // Asked to stop; one that has not within 10 s is killed.
            ::kill(pid_, SIGTERM);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (readFd_ >= 0) ::close(readFd_);
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string url_;
};

}  // namespace tq::test
