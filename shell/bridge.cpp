/*
 * Lets the page's script call named host methods and get the results back as promises, and pushes
 * host events and file drops to the page. The generated client script turns each method into a
 * function that sends an id and JSON arguments to call(), which checks them and runs the method on
 * a thread pool. The outcome returns to the bridge's own thread, where settle() emits it under the
 * same id, so replies may arrive in a different order from the calls. Objects have to be added
 * before the page makes calls, because workers keep pointers into the method tables.
 */
#include "shell/bridge.h"

#include <cstdio>
#include <new>
#include <utility>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QWebEnginePage>

#include "shell/scheme.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tq {

using nlohmann::json;

namespace {
// A long list goes in parts of at most this many bytes; parsing one holds the page for tens of ms.
constexpr size_t kReplyPartBytes = 4u * 1024 * 1024;

// Keeps the order of the parts, since settle() treats the last text as the one that completes the
// call.
QStringList payloadTexts(const CallOutcome& outcome) {
    QStringList texts;
    for (const std::string& text : replyPayloads(outcome, kReplyPartBytes)) texts.push_back(QString::fromStdString(text));
    return texts;
}
}  // namespace

HostBridge::HostBridge(QWebEnginePage* page, QObject* parent) : QObject(parent), page_(page) {
    // Calls overlap freely; dialogs and network waits must not starve one another.
    pool_.setMaxThreadCount(16);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    // Files loaded or saved through the channel pass through several copies of tens of megabytes,
    // and the engine's blob store (the page's invoice pages and sheets) lives in this process too;
    // the C library keeps what they freed unless asked to give it back.
    trimTimer_.setInterval(10000);
    connect(&trimTimer_, &QTimer::timeout, this, [this] {
        // fordblks is the free memory the allocator still holds. Below 64 MiB a trim is skipped;
        // above it the trim goes to the pool, because walking the heap could stall the thread the
        // timer runs on.
        if (mallinfo2().fordblks < 64u * 1024 * 1024) return;
        pool_.start([] { malloc_trim(0); });
    });
    trimTimer_.start();
#endif
}

// Running calls use the method tables through plain pointers, so they get up to two seconds to
// finish before the members are torn down.
HostBridge::~HostBridge() { pool_.waitForDone(2000); }

// Adding to an existing object name extends its table, and a repeated method name replaces the
// earlier entry. std::move is only a cast here, so m.name is still intact when it selects the
// slot.
void HostBridge::addObject(const std::string& objectName, std::vector<BoundMethod> methods) {
    auto& table = objects_[objectName];
    for (auto& m : methods) table[m.name] = std::move(m);
}

// An object without methods is left out, as its entry is created by its first name. The result has
// the shape bridgeClientScript() takes.
std::map<std::string, std::vector<std::string>> HostBridge::methodNames() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [object, table] : objects_)
        for (const auto& [name, _] : table) out[object].push_back(name);
    return out;
}

// False when time runs out. True means the pool is idle, but the replies queued by the workers
// still need the event loop to run before they are emitted.
bool HostBridge::waitForCalls(int msecs) { return pool_.waitForDone(msecs); }

// Returns the problem as text for the page, or an empty string when the arguments fit. The count
// must match exactly; there are no optional arguments.
std::string HostBridge::checkArguments(const BoundMethod& method, const json& args) {
    if (!args.is_array()) return "调用参数格式错误: " + method.name;
    if (args.size() != method.args.size())
        return "调用参数个数错误: " + method.name + " 需要 " + std::to_string(method.args.size()) +
               " 个参数，实际收到 " + std::to_string(args.size()) + " 个";
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        bool fits = false;
        if (method.args[i] == ArgType::Text) {
            fits = a.is_string();
        } else {
            fits = a.is_array();
            // An empty list passes as a text list, while ["a", 1] is refused for its second item.
            if (fits)
                for (const auto& item : a) fits = fits && item.is_string();
        }
        if (!fits)
            return "调用参数类型错误: " + method.name + " 的第 " + std::to_string(i + 1) + " 个参数应为" +
                   (method.args[i] == ArgType::Text ? "文本" : "文本列表");
    }
    return {};
}

// Refusals settle at once on the calling thread; an accepted call returns immediately and settles
// later from the pool.
void HostBridge::call(const QString& id, const QString& objectName, const QString& method,
                      const QString& argsJson) {
    // The view only ever shows the page's own origin; refuse anything else all the same.
    if (!page_ || !isAppOrigin(page_->url())) {
        settle(id, CallOutcome::failure("调用来源不受信任"));
        return;
    }
    auto obj = objects_.find(objectName.toStdString());
    if (obj == objects_.end()) {
        settle(id, CallOutcome::failure("未知的宿主对象: " + objectName.toStdString()));
        return;
    }
    auto it = obj->second.find(method.toStdString());
    if (it == obj->second.end()) {
        settle(id, CallOutcome::failure("未知的宿主方法: " + method.toStdString()));
        return;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
    // is refused by checkArguments().
    json args = json::parse(argsJson.toStdString(), nullptr, false);
    if (const std::string problem = checkArguments(it->second, args); !problem.empty()) {
        settle(id, CallOutcome::failure(problem));
        return;
    }
    const BoundMethod* target = &it->second;  // the tables never change once the page is loaded
    QPointer<HostBridge> self(this);
    pool_.start([self, target, id, args = std::move(args)]() {
        CallOutcome outcome;
        try {
            // Nothing may escape the pool's thread: an uncaught exception would end the process.
            // bad_alloc is caught first because it derives from std::exception, whose handler
            // would otherwise take it.
            outcome = target->invoke(args);
        } catch (const std::bad_alloc&) {
            outcome = CallOutcome::failure("宿主方法执行失败: 内存不足");
        } catch (const std::exception& e) {
            // The library's words are English: the log keeps them, the page gets the Chinese text.
            std::fprintf(stderr, "宿主方法执行失败: %s\n", e.what());
            outcome = CallOutcome::failure("宿主方法执行失败");
        } catch (...) {
            outcome = CallOutcome::failure("宿主方法执行失败");
        }
        if (!self) return;
        // Written out here, off the window's thread: a result may hold hundreds of files.
        const QStringList payloads = payloadTexts(outcome);
        // Queued so that the signals are emitted on the bridge's thread. self is tested again
        // there, since the bridge may go away between posting and running.
        QMetaObject::invokeMethod(
            self.data(), [self, id, ok = outcome.ok, payloads]() {
                if (self) self->settle(id, ok, payloads);
            },
            Qt::QueuedConnection);
    });
}

void HostBridge::settle(const QString& id, const CallOutcome& outcome) { settle(id, outcome.ok, payloadTexts(outcome)); }

// Parts go first and the last payload travels with reply, because the client forgets the id once
// reply arrives. Three payloads make two replyPart signals and one reply; none at all makes a
// reply with empty text, which the client reads as undefined.
void HostBridge::settle(const QString& id, bool ok, const QStringList& payloads) {
    for (qsizetype i = 0; i + 1 < payloads.size(); ++i) emit replyPart(id, payloads[i]);
    emit reply(id, ok, payloads.isEmpty() ? QString() : payloads.back());
}

void HostBridge::setAlwaysOnTop(bool on) { emit alwaysOnTopRequested(on); }

// Can be called from a worker thread, as the signal is emitted through the bridge's event queue.
// Invalid UTF-8 in the data is replaced instead of making dump() throw.
void HostBridge::emitEvent(const std::string& name, const json& data) {
    const QString n = QString::fromStdString(name);
    const QString d = QString::fromStdString(data.dump(-1, ' ', false, json::error_handler_t::replace));
    QMetaObject::invokeMethod(this, [this, n, d]() { emit event(n, d); }, Qt::QueuedConnection);
}

void HostBridge::deliverFileDrop(int x, int y, const QStringList& paths) {
    const QString list = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact));
    // The flag and the waiting list are touched only on the bridge's thread, so they need no lock.
    // Drops that come before the page has registered its callback are kept in order.
    QMetaObject::invokeMethod(this, [this, x, y, list]() {
        if (dropTargetReady_) emit fileDrop(x, y, list);
        else pendingDrops_.emplace_back(QPoint(x, y), list);
    }, Qt::QueuedConnection);
}

void HostBridge::dropTargetReady() {
    dropTargetReady_ = true;
    // The exchange empties the list before anything is emitted, so a page that registers again
    // does not receive the old drops twice.
    for (const auto& [at, list] : std::exchange(pendingDrops_, {})) emit fileDrop(at.x(), at.y(), list);
}

// Builds one script from the channel library and the client. If the library resource cannot be
// opened, the client still goes out and retries every 5 ms until QWebChannel is defined.
QString bridgeClientScript(const std::map<std::string, std::vector<std::string>>& objects) {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channelSource;
    if (channel.open(QIODevice::ReadOnly)) channelSource = QString::fromUtf8(channel.readAll());

    // Starting from an object makes an empty map come out as {} and not null, on which Object.keys
    // would throw.
    json table = json::object();
    for (const auto& [object, names] : objects) table[object] = names;

    // Calls made before the channel is up wait on hostReady. Ids join a per-load prefix with a
    // counter, so a late reply meant for an earlier load finds no entry in pending and is ignored.
    // Parts are joined one level deep: [1,2] followed by a reply of [3] resolves to [1,2,3].
    // OnFileDrop stores its callback before reporting ready, so the held drops find it in place.
    static const char* kClient = R"JS(
(function () {
  'use strict';
  var objects = __OBJECTS__;
  var pending = new Map();
  var prefix = Date.now().toString(36) + Math.random().toString(36).slice(2);
  var seq = 0;
  var subscribers = new Map();
  var dropCallback = null;
  var resolveHost;
  var hostReady = new Promise(function (resolve) { resolveHost = resolve; });

  function parsePayload(text) {
    if (text === '' || text === undefined || text === null) return undefined;
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var host = channel.objects.hostBridge;
      // A long list comes in parts, each parsed as it arrives; the reply carries the last one.
      host.replyPart.connect(function (id, part) {
        var entry = pending.get(id);
        if (!entry) return;
        (entry.parts || (entry.parts = [])).push(JSON.parse(part));
      });
      host.reply.connect(function (id, ok, payload) {
        var entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        var value = parsePayload(payload);
        if (entry.parts) value = Array.prototype.concat.apply([], entry.parts.concat([value]));
        if (ok) entry.resolve(value);
        else entry.reject(typeof value === 'string' ? value : String(value));
      });
      host.event.connect(function (name, dataJson) {
        var list = subscribers.get(name);
        if (!list) return;
        var data = parsePayload(dataJson);
        list.slice().forEach(function (cb) {
          try { cb(data); } catch (e) { console.error(e); }
        });
      });
      host.fileDrop.connect(function (x, y, pathsJson) {
        if (typeof dropCallback === 'function') dropCallback(x, y, parsePayload(pathsJson) || []);
      });
      resolveHost(host);
    });
  }
  connect();

  function bind(objectName, method) {
    return function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = prefix + ':' + (++seq);
        var argsJson;
        try { argsJson = JSON.stringify(args); } catch (e) { reject(String(e && e.message || e)); return; }
        pending.set(id, { resolve: resolve, reject: reject });
        hostReady.then(function (host) { host.call(id, objectName, method, argsJson); });
      });
    };
  }

  Object.keys(objects).forEach(function (objectName) {
    var target = {};
    objects[objectName].forEach(function (method) { target[method] = bind(objectName, method); });
    window[objectName] = target;
  });

  window.hostRuntime = {
    EventsOn: function (name, callback) {
      var list = subscribers.get(name) || [];
      list.push(callback);
      subscribers.set(name, list);
      return function () {
        var current = subscribers.get(name) || [];
        var i = current.indexOf(callback);
        if (i >= 0) current.splice(i, 1);
      };
    },
    OnFileDrop: function (callback, useDropTarget) {
      dropCallback = callback;
      hostReady.then(function (host) { host.dropTargetReady(); });
    },
    WindowSetAlwaysOnTop: function (flag) {
      hostReady.then(function (host) { host.setAlwaysOnTop(!!flag); });
    }
  };
})();
)JS";
    QString client = QString::fromUtf8(kClient);
    // The JSON text is also a valid script literal, so the table lands directly in the source, for
    // example {"a":["b"]}.
    client.replace(QStringLiteral("__OBJECTS__"), QString::fromStdString(table.dump()));
    // The library comes first so that QWebChannel exists when connect() runs; the newline keeps a
    // trailing line comment there from swallowing the client's start.
    return channelSource + QStringLiteral("\n") + client;
}

}  // namespace tq
