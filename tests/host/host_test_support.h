#pragma once
// Shared pieces of the host tests: temporary folders, a private configuration folder per test, files,
// and a cpp-httplib server on 127.0.0.1 that records what it received.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tq::test {

namespace fs = std::filesystem;

// Set where the scripts have installed and built everything (CI): nothing may then be missing.
inline bool allToolsRequired() {
    const char* v = std::getenv("TQ_REQUIRE_ALL_TOOLS");
    return v && std::string(v) == "1";
}

// A test that cannot run without a tool or build output this machine lacks: skipped, or failed where
// everything is required (TQ_REQUIRE_ALL_TOOLS=1), so that a missing piece never passes unseen.
#define TQ_SKIP_WHEN_MISSING(why)                                                              \
    do {                                                                                       \
        if (::tq::test::allToolsRequired()) GTEST_FAIL() << (why) << " (TQ_REQUIRE_ALL_TOOLS=1)"; \
        else GTEST_SKIP() << (why);                                                            \
    } while (0)

// A command of the installed tools (pdftoppm, pdftotext, qpdf), expected to succeed.
inline void run(const std::string& command) {
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << command;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tq-host-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // Undo any permission games so that everything can be removed.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

private:
    fs::path path_;
};

// Points $XDG_CONFIG_HOME at a temporary folder for the test's lifetime.
class ScopedConfigHome {
public:
    ScopedConfigHome() {
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) previous_ = v, hadPrevious_ = true;
        ::setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (hadPrevious_) ::setenv("XDG_CONFIG_HOME", previous_.c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    const TempDir& dir() const { return dir_; }
    // The program's folder inside it.
    std::string appDir() const { return dir_ / "tq_auth"; }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned fileMode(const std::string& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// File access checks as an ordinary user on this thread, even when the tests run as root (root
// reads everything, so permission failures could not happen otherwise).
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess() {
        if (::geteuid() == 0) {
            ::setfsuid(65534);
            ::setfsgid(65534);
            active_ = true;
        }
    }
    ~UnprivilegedFileAccess() {
        if (active_) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }

private:
    bool active_ = false;
};

// What the server saw of one request.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A cpp-httplib server on 127.0.0.1 and a random port, served from its own thread. Register handlers
// through server() before start(); every request is recorded.
class LoopbackServer {
public:
    LoopbackServer() {
        // Recorded before the reply goes out, so a test sees every request its client got an answer to.
        server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, req.body, req.headers});
        });
    }
    ~LoopbackServer() { stop(); }

    httplib::Server& server() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bounded: a server that never comes up fails the test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_.is_running()) {
            if (std::chrono::steady_clock::now() > until) {
                server_.stop();
                thread_.join();
                throw std::runtime_error("the loopback server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

// A loopback port that refuses every connection for as long as this object lives: bound (so nothing
// else can take it) but never listening. A port merely closed a moment ago could be handed to anyone.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tq::test
