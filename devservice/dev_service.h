#pragma once
// A stand-in for the remote account-and-update service, for development and tests. It keeps the same
// contract as the real service: JSON requests and replies, refusals as {"error": "..."} with a non-2xx
// status. Never shipped inside the application.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tqdev {

struct Behaviour {
    int delayMs = 0;            // every /api reply waits this long first
    bool hold = false;          // every /api request waits until this is turned off (a minute at most)
    int refuseStatus = 0;       // when not 0, every /api request is refused with this status
    int autoConfirmAfter = 0;   // when not 0, a session is confirmed at its Nth poll
    int sessionTTLSeconds = 300;
    bool qrImage = false;       // sessions offer a picture address instead of an entry link
    std::string nickname = "体验用户";
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 18080;
    std::string dataDir = "tq-devservice-data";
    std::string publicURL;  // base of the links the service hands out; default http://host:port
    // The Ed25519 private key (PEM) that offers are signed with; by default the test key of
    // devservice/test-keys, which only development and test builds trust.
    std::string signingKey = TQ_DEVSERVICE_TEST_KEY;
    Behaviour behaviour;
};

class DevService {
public:
    explicit DevService(Options options);

    // Binds and serves until stop(); false when the address cannot be bound.
    bool listen();
    // Binds to a free port on the host; returns it (0 on failure). Then call serve().
    int bindAnyPort();
    void serve();
    void stop();
    std::string baseURL() const;

private:
    struct Session {
        std::string id;
        std::string deviceID;
        std::string productCode;
        std::chrono::system_clock::time_point expiresAt;
        std::string status = "pending";  // pending, confirmed, expired
        int polls = 0;
        nlohmann::json auth;
    };

    void routes();
    bool refuseOrDelay(const httplib::Request& req, httplib::Response& res);
    void createSession(const httplib::Request& req, httplib::Response& res);
    void pollSession(const httplib::Request& req, httplib::Response& res);
    void entryPage(const httplib::Request& req, httplib::Response& res);
    void entryConfirm(const httplib::Request& req, httplib::Response& res);
    void qrPicture(const httplib::Request& req, httplib::Response& res);
    void submitWish(const httplib::Request& req, httplib::Response& res);
    void checkUpdate(const httplib::Request& req, httplib::Response& res);
    void download(const httplib::Request& req, httplib::Response& res);
    void setBehaviour(const httplib::Request& req, httplib::Response& res);

    // Under mu: confirms a pending session; false when it is unknown or no longer pending.
    bool confirmLocked(Session& s);
    void expireIfDueLocked(Session& s);
    Behaviour behaviour();

    Options opt;
    std::string signingKeyPem;  // read at start; empty when it could not be read (offers go unsigned)
    httplib::Server server;
    std::mutex mu;  // sessions, behaviour, wish file
    std::condition_variable released;  // `hold` turned off
    int heldNow = 0;                   // requests waiting on `hold`, under mu
    std::map<std::string, Session> sessions;
    int boundPort = 0;
};

// Helpers shared with the command line and the tests of this service.
std::string nowRFC3339();
std::string sha256Hex(const std::string& path);
std::string randomHex(size_t bytes);
// The text an update's signature covers, exactly as the program rebuilds it.
std::string updateManifest(const std::string& version, const std::string& sha256Hex);
// The base64 Ed25519 signature of `message` by the PEM private key; empty when the key is unusable.
std::string signEd25519(const std::string& privateKeyPem, const std::string& message);
// A picture that looks like a QR code (finder squares, modules from the seed); not scannable.
std::string qrLikePng(const std::string& seed);

}  // namespace tqdev
