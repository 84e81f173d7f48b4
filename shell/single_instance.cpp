#include "shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/instance/instance.h"

#ifndef Q_OS_WIN
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

namespace tq {

namespace {

// Whether the process at the other end of a connected socket runs as this user. The socket's folder
// and mode already keep other users out; this also refuses a socket another user put in our way in a
// shared temporary folder, and anything that got past the file's mode.
bool peerIsThisUser(const QLocalSocket& socket) {
#ifdef Q_OS_LINUX
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
#else
    // Windows: the pipe's access list (UserAccessOption) admits this user only.
    (void)socket;
    return true;
#endif
}

// Reads up to and without the next newline, at most kMaxRequestBytes; empty when none came in time.
std::optional<std::string> readLine(QLocalSocket& socket, const QDeadlineTimer& deadline) {
    QByteArray data;
    while (true) {
        data += socket.readAll();
        const qsizetype end = data.indexOf('\n');
        if (end >= 0) return data.left(end).toStdString();
        if (static_cast<std::size_t>(data.size()) > instance::kMaxRequestBytes) return std::nullopt;
        if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState) return std::nullopt;
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())) && socket.bytesAvailable() == 0)
            return std::nullopt;
    }
}

}  // namespace

QString userInstanceName() {
#ifdef Q_OS_WIN
    const std::string user = qEnvironmentVariable("USERNAME").toStdString();
    return QString::fromStdString(instance::socketName(user));
#else
    const QString name = QString::fromStdString(instance::socketName(std::to_string(::geteuid())));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) return runtime + '/' + name;
    return name;
#endif
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

Error InstanceServer::listen(const QString& name) {
    QLocalServer::removeServer(name);
    if (!server_.listen(name))
        return Error("无法建立窗口的本地连接：" + server_.errorString().toStdString());
    return Error();
}

void InstanceServer::holdUntilRunning(std::unique_ptr<QLockFile> lock) {
    startLock_ = std::move(lock);
    QTimer::singleShot(0, this, [this] { startLock_.reset(); });
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A start that connects and then says nothing is cut off; it never holds the window.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->property("answered").toBool()) return;
            if (!socket->canReadLine()) {
                if (static_cast<std::size_t>(socket->bytesAvailable()) > instance::kMaxRequestBytes) socket->abort();
                return;
            }
            QByteArray line = socket->readLine(static_cast<qint64>(instance::kMaxRequestBytes) + 2);
            if (line.endsWith('\n')) line.chop(1);
            Result<std::vector<std::string>> paths = instance::decodeOpenRequest(line.toStdString());
            if (!paths) {
                std::fprintf(stderr, "[窗口交接] %s\n", paths.error().message().c_str());
                socket->abort();
                return;
            }
            socket->setProperty("answered", true);
            socket->write(QByteArray::fromStdString(instance::encodeAck()));
            socket->disconnectFromServer();
            QStringList list;
            for (const std::string& path : *paths) list << QString::fromStdString(path);
            emit openRequested(list);
        });
        timer->start(5000);
        if (socket->canReadLine()) emit socket->readyRead();
    }
}

HandOff handOff(const QString& name, const QStringList& paths, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) {
        const auto error = socket.error();
        if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError)
            return HandOff::NoneRunning;
        return error == QLocalSocket::SocketTimeoutError ? HandOff::NoAnswer : HandOff::Refused;
    }
    if (!peerIsThisUser(socket)) return HandOff::Refused;

    std::vector<std::string> list;
    for (const QString& path : paths) list.push_back(path.toStdString());
    const QDeadlineTimer deadline(timeoutMs);
    socket.write(QByteArray::fromStdString(instance::encodeOpenRequest(list)));
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return deadline.hasExpired() ? HandOff::NoAnswer : HandOff::Refused;
    }
    std::optional<std::string> reply = readLine(socket, deadline);
    if (!reply) return deadline.hasExpired() ? HandOff::NoAnswer : HandOff::Refused;
    return instance::isAck(*reply) ? HandOff::Delivered : HandOff::Refused;
}

Result<std::unique_ptr<InstanceServer>> handOffOrListen(const QString& name, const QStringList& paths,
                                                        int timeoutMs) {
    // Starts at the same moment take turns: the first one listens, the others hand their files to it
    // once its window runs. A lock that cannot be had (a file another user put in the shared
    // temporary folder, or a first start stuck before its window) is done without.
    auto lock = std::make_unique<QLockFile>(QDir::isAbsolutePath(name) ? name + QStringLiteral(".lock")
                                                                      : QDir::tempPath() + '/' + name + QStringLiteral(".lock"));
    lock->tryLock(5 * timeoutMs + 5000);
    switch (handOff(name, paths, timeoutMs)) {
        case HandOff::Delivered:
            return std::unique_ptr<InstanceServer>();
        case HandOff::Refused:
            return Error("已打开的窗口没有接收文件");
        case HandOff::NoneRunning:
        case HandOff::NoAnswer:
            break;
    }
    auto server = std::make_unique<InstanceServer>();
    if (Error err = server->listen(name)) return err;
    server->holdUntilRunning(std::move(lock));
    return server;
}

}  // namespace tq
