// tq-devservice: the reference service for development and tests.
//   tq-devservice [--host 127.0.0.1] [--port 18080] [--data-dir DIR] [--public-url URL]
//                 [--delay-ms N] [--refuse STATUS] [--auto-confirm-after N] [--session-ttl SECONDS]
//                 [--qr-image] [--nickname TEXT] [--signing-key PEM]
// Releases are offered from DIR/updates: one JSON descriptor per release
//   {"version", "notes", "force", "file", "platform", "arch", "channel", "publishedAt", "message", "sha256",
//    "signature", "anyVersion"}
// beside the file it names ("sha256" and "signature" are optional and made from the file when missing;
// offers are signed with the PEM key, by default the test key of devservice/test-keys).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dev_service.h"

namespace {

tqdev::DevService* running = nullptr;

void onSignal(int) {
    if (running) running->stop();
}

int usage(const std::string& problem) {
    std::cerr << "tq-devservice: " << problem << "\n"
              << "用法: tq-devservice [--host H] [--port N] [--data-dir DIR] [--public-url URL] [--delay-ms N]\n"
              << "                    [--refuse STATUS] [--auto-confirm-after N] [--session-ttl SECONDS]\n"
              << "                    [--qr-image] [--nickname TEXT] [--signing-key PEM]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tqdev::Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto number = [&](int& out) {
            const char* v = value();
            if (!v) return false;
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            if (*end != '\0' || n < 0 || n > 1000000000) return false;
            out = static_cast<int>(n);
            return true;
        };
        bool ok = true;
        if (a == "--host") {
            const char* v = value();
            ok = v && (opt.host = v, true);
        } else if (a == "--port") {
            ok = number(opt.port);
        } else if (a == "--data-dir") {
            const char* v = value();
            ok = v && (opt.dataDir = v, true);
        } else if (a == "--public-url") {
            const char* v = value();
            ok = v && (opt.publicURL = v, true);
        } else if (a == "--delay-ms") {
            ok = number(opt.behaviour.delayMs);
        } else if (a == "--refuse") {
            ok = number(opt.behaviour.refuseStatus);
        } else if (a == "--auto-confirm-after") {
            ok = number(opt.behaviour.autoConfirmAfter);
        } else if (a == "--session-ttl") {
            ok = number(opt.behaviour.sessionTTLSeconds);
        } else if (a == "--qr-image") {
            opt.behaviour.qrImage = true;
        } else if (a == "--nickname") {
            const char* v = value();
            ok = v && (opt.behaviour.nickname = v, true);
        } else if (a == "--signing-key") {
            const char* v = value();
            ok = v && (opt.signingKey = v, true);
        } else if (a == "--help" || a == "-h") {
            usage("参考服务");
            return 0;
        } else {
            return usage("未知参数 " + a);
        }
        if (!ok) return usage("参数 " + a + " 缺少取值或取值不正确");
    }

    tqdev::DevService service(opt);
    running = &service;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    int port = opt.port;
    if (port == 0) {
        port = service.bindAnyPort();
        if (port == 0) return usage("无法监听 " + opt.host);
    }
    std::cout << "tq-devservice 监听 http://" << opt.host << ":" << port << "，数据目录 " << opt.dataDir << std::endl;
    if (opt.port == 0) {
        service.serve();
    } else if (!service.listen()) {
        std::cerr << "tq-devservice: 无法监听 " << opt.host << ":" << opt.port << "\n";
        return 1;
    }
    return 0;
}
