#pragma once
// One window per user session. The first start listens on a local socket named for its user; a later
// start hands its files to that window over the socket and ends, and the window comes to the front.
// A socket that nobody answers any more (the first start was killed) or that does not answer in
// time (it hangs) is taken over by the later start, which then becomes the window. The message
// format is core/instance's.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "core/base/error.h"

namespace tq {

// The socket of the user running this process: "tq-invoice-<uid>" in $XDG_RUNTIME_DIR (private to the
// user) when set, else in the temporary folder; on Windows a pipe named for the account.
QString userInstanceName();

class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);

    // Listens on `name`, private to this user. A socket file left there is removed first: call this
    // only after handOff found nobody answering on it.
    Error listen(const QString& name);
    // Keeps other starts waiting on `lock` until the event loop runs: until then nobody answers on the
    // socket, and a start that connected would take the window over after its wait.
    void holdUntilRunning(std::unique_ptr<QLockFile> lock);

signals:
    // Another start of the program asked for these files (absolute paths, possibly none).
    void openRequested(const QStringList& paths);

private:
    void accept();

    QLocalServer server_;
    std::unique_ptr<QLockFile> startLock_;
};

enum class HandOff {
    Delivered,   // the running window took the files
    NoneRunning, // no socket, or nobody listening on it
    NoAnswer,    // connected, but no acknowledgement within the time
    Refused,     // the other side is not this user's window, or refused the request
};

// Sends `paths` to the window listening on `name`; waits at most `timeoutMs` for each step. Blocks.
HandOff handOff(const QString& name, const QStringList& paths, int timeoutMs);

// Either hands `paths` to the running window (returns nullptr) or becomes the window: returns the
// server now listening, which keeps later starts waiting until the event loop runs.
Result<std::unique_ptr<InstanceServer>> handOffOrListen(const QString& name, const QStringList& paths,
                                                        int timeoutMs = 2000);

}  // namespace tq
