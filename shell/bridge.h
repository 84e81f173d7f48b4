#pragma once
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <map>
#include <string>
#include <vector>

#include "app/bound_method.h"

class QWebEnginePage;

namespace tq {

// The one object on the web channel. The page calls `call`; outcomes come back through `reply`, host
// events through `event`, file drops through `fileDrop`. Every payload is JSON text that the page
// parses; nothing travels as script.
class HostBridge : public QObject {
    Q_OBJECT
public:
    HostBridge(QWebEnginePage* page, QObject* parent = nullptr);
    ~HostBridge() override;

    void addObject(const std::string& objectName, std::vector<BoundMethod> methods);
    // Object name → method names, for the page-side script.
    std::map<std::string, std::vector<std::string>> methodNames() const;

    // Waits for running calls, at most `msecs`. Returns false when some are still running.
    bool waitForCalls(int msecs);

    // Checks a call's arguments against the declared types; returns an empty text when they fit.
    static std::string checkArguments(const BoundMethod& method, const nlohmann::json& args);

    Q_INVOKABLE void call(const QString& id, const QString& objectName, const QString& method,
                          const QString& argsJson);
    Q_INVOKABLE void setAlwaysOnTop(bool on);
    // The page has set its drop callback: drops delivered before now reach it.
    Q_INVOKABLE void dropTargetReady();

    // Thread-safe.
    void emitEvent(const std::string& name, const nlohmann::json& data);
    void deliverFileDrop(int x, int y, const QStringList& paths);

signals:
    // A successful list too long for one message comes as parts first (see replyPayloads).
    void replyPart(const QString& id, const QString& partJson);
    void reply(const QString& id, bool ok, const QString& payload);
    void event(const QString& name, const QString& dataJson);
    void fileDrop(int x, int y, const QString& pathsJson);
    void alwaysOnTopRequested(bool on);

private:
    void settle(const QString& id, const CallOutcome& outcome);
    void settle(const QString& id, bool ok, const QStringList& payloads);

    QPointer<QWebEnginePage> page_;
    bool dropTargetReady_ = false;
    std::vector<std::pair<QPoint, QString>> pendingDrops_;  // paths given before the page could take them
    QTimer trimTimer_;
    std::map<std::string, std::map<std::string, BoundMethod>> objects_;
    QThreadPool pool_;
};

// The script installed at document creation: qwebchannel.js, then window.App (and any other bound
// objects) and window.hostRuntime.
QString bridgeClientScript(const std::map<std::string, std::vector<std::string>>& objects);

}  // namespace tq
