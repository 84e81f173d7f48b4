// One window per user session, over real local sockets in a temporary folder: a later start hands its
// files to the listening window; a socket left by a killed first start, or one whose owner hangs, is
// taken over; two users' sockets never meet.
#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalServer>
#include <QTimer>
#include <csignal>
#include <future>
#include <thread>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "core/instance/instance.h"
#include "host_test_support.h"
#include "shell/single_instance.h"

namespace tq::test {
namespace {

QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "tq_host_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

QStringList qt(const std::vector<std::string>& paths) {
    QStringList list;
    for (const std::string& p : paths) list << QString::fromStdString(p);
    return list;
}

// A later start on a thread of its own (it blocks), while this thread's event loop serves the window.
template <typename Start>
auto fromAnotherStart(Start start) {
    auto result = std::async(std::launch::async, start);
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    return result.get();
}

HandOff handOffFromAnotherStart(const QString& name, const QStringList& paths) {
    return fromAnotherStart([=] { return handOff(name, paths, 5000); });
}

struct Received {
    std::vector<QStringList> requests;
    void watch(InstanceServer& server) {
        QObject::connect(&server, &InstanceServer::openRequested, [this](const QStringList& p) { requests.push_back(p); });
    }
};

TEST(SingleInstance, LaterStartsHandTheirFilesToTheWindow) {
    qtApp();
    TempDir dir;
    const QString name = QString::fromStdString((dir.path() / instance::socketName("1000")).string());
    InstanceServer window;
    ASSERT_FALSE(window.listen(name));
    Received received;
    received.watch(window);

    const std::vector<QStringList> starts = {
        qt({"/tmp/a.pdf"}),
        qt({"/home/u/发票 3月/b.ofd", "/home/u/c d.zip", "/x/𠮷\"'$(rm).xml"}),  // names are data, never run
        {},  // a start without files only brings the window forward
    };
    for (const QStringList& paths : starts) EXPECT_EQ(handOffFromAnotherStart(name, paths), HandOff::Delivered);
    EXPECT_EQ(received.requests, starts);

    // A second start through the whole path: it hands over and does not listen itself.
    const bool listened = fromAnotherStart([&] {
        Result<std::unique_ptr<InstanceServer>> second = handOffOrListen(name, qt({"/tmp/e.pdf"}));
        return !second || *second != nullptr;
    });
    EXPECT_FALSE(listened);
    EXPECT_EQ(received.requests.back(), qt({"/tmp/e.pdf"}));
}

// Two starts in quick succession (a file manager starts one per file): the second waits until the
// first one's window runs, however long building it takes, and hands its file over instead of
// taking the socket from a window that was not answering yet.
TEST(SingleInstance, AStartRightAfterTheFirstWaitsForItsWindow) {
    qtApp();
    TempDir dir;
    const QString name = QString::fromStdString((dir.path() / instance::socketName("1000")).string());
    Result<std::unique_ptr<InstanceServer>> first = handOffOrListen(name, {}, 300);
    ASSERT_TRUE(first && *first);
    Received received;
    received.watch(**first);
    // A start that finds the lock taken reads who holds it: that read is the sign it waits there.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (name + ".lock").toStdString().c_str(), IN_OPEN), 0);
    auto second = std::async(std::launch::async, [&] {
        Result<std::unique_ptr<InstanceServer>> claimed = handOffOrListen(name, qt({"/tmp/late.pdf"}), 300);
        return !claimed || *claimed != nullptr;
    });
    // The first start builds its window (its events wait) until the second is seen waiting on the
    // lock; a lock let go instead would end the watch (IN_IGNORED).
    pollfd ready{watch, POLLIN, 0};
    inotify_event event{};
    const bool waited = ::poll(&ready, 1, 30000) == 1 && ::read(watch, &event, sizeof event) >= ssize_t(sizeof event)
                        && (event.mask & IN_OPEN) != 0;
    ::close(watch);
    EXPECT_TRUE(waited) << "the second start never waited on the first start's lock";
    while (second.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    EXPECT_FALSE(second.get()) << "the second start took the window over";
    EXPECT_EQ(received.requests, std::vector<QStringList>{qt({"/tmp/late.pdf"})});
}

TEST(SingleInstance, NothingListeningAndNoSocketMeansNoneRunning) {
    qtApp();
    TempDir dir;
    EXPECT_EQ(handOff(QString::fromStdString((dir.path() / "tq-invoice-1000").string()), {}, 2000), HandOff::NoneRunning);
}

// What a first start leaves when it is killed: its socket file, with nobody listening.
void leaveSocketOfKilledProcess(const std::string& path) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(path));
}

TEST(SingleInstance, SocketOfAKilledOrHungFirstStartIsTakenOver) {
    qtApp();
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QLocalServer>(const QString&)> leave;
    };
    const std::vector<Case> cases = {
        {"killed", [](const QString& name) {
             leaveSocketOfKilledProcess(name.toStdString());
             return std::unique_ptr<QLocalServer>();
         }},
        // Listening but never answering: this thread is blocked in the start below, as a hung
        // window's would be.
        {"hung", [](const QString& name) {
             auto hung = std::make_unique<QLocalServer>();
             EXPECT_TRUE(hung->listen(name));
             return hung;
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const QString name = QString::fromStdString((dir.path() / "tq-invoice-1000").string());
        std::unique_ptr<QLocalServer> left = c.leave(name);
        if (!left) {
            EXPECT_EQ(handOff(name, {}, 2000), HandOff::NoneRunning) << c.what;
        }

        Result<std::unique_ptr<InstanceServer>> started = handOffOrListen(name, qt({"/tmp/a.pdf"}), 300);
        ASSERT_TRUE(started) << c.what << ": " << started.error().message();
        ASSERT_NE(started->get(), nullptr) << c.what;  // this start is the window now

        Received received;
        received.watch(**started);
        EXPECT_EQ(handOffFromAnotherStart(name, qt({"/tmp/b.pdf"})), HandOff::Delivered) << c.what;
        EXPECT_EQ(received.requests, std::vector<QStringList>{qt({"/tmp/b.pdf"})}) << c.what;
    }
}

TEST(SingleInstance, TwoUsersNeverReachEachOther) {
    qtApp();
    TempDir dir;
    // The folder is open to everyone here, and nothing is masked from new files, so that only the mode
    // the server gives its socket keeps others out.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto nameOf = [&](const char* user) {
        return QString::fromStdString((dir.path() / instance::socketName(user)).string());
    };
    InstanceServer first, second;
    {
        const struct OpenMask {
            mode_t old = ::umask(0);
            ~OpenMask() { ::umask(old); }
        } open;
        ASSERT_FALSE(first.listen(nameOf("1000")));
        ASSERT_FALSE(second.listen(nameOf("1001")));
    }
    Received toFirst, toSecond;
    toFirst.watch(first);
    toSecond.watch(second);

    EXPECT_EQ(handOffFromAnotherStart(nameOf("1001"), qt({"/home/b/x.pdf"})), HandOff::Delivered);
    EXPECT_TRUE(toFirst.requests.empty());
    EXPECT_EQ(toSecond.requests, std::vector<QStringList>{qt({"/home/b/x.pdf"})});

    // Another account connecting to this user's socket is turned away by the socket's mode.
    if (::geteuid() != 0) TQ_SKIP_WHEN_MISSING("only root can start a process as another user");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", nameOf("1000").toStdString().c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::_exit(reached ? 1 : (errno == EACCES ? 0 : 3));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reached, 2: could not become the other user, 3: other failure";
}

}  // namespace
}  // namespace tq::test
