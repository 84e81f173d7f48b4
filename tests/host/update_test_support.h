#pragma once
// Shared pieces of the update tests: an App started against a loopback service that offers one package
// from the same server, signing keys made for the test, a private temporary folder, a scripted hand-off
// and a manual clock.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/app.h"
#include "core/base/base64.h"
#include "core/base/text_trim.h"
#include "core/update/package_download.h"
#include "core/update/package_signature.h"
#include "core/update/process_launcher_scripted.h"
#include "host_test_support.h"
#include "scripted_shell.h"

namespace tq::test {

// Points $TMPDIR at a folder of its own for the test's lifetime, so the test sees every folder the
// update makes (or leaves behind).
class ScopedTempHome {
public:
    ScopedTempHome() {
        if (const char* v = std::getenv("TMPDIR")) previous_ = v, hadPrevious_ = true;
        ::setenv("TMPDIR", dir_.str().c_str(), 1);
    }
    ~ScopedTempHome() {
        if (hadPrevious_) ::setenv("TMPDIR", previous_.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    const TempDir& dir() const { return dir_; }
    // The update folders in it.
    std::vector<std::string> updateFolders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename().string().rfind("tq-auth-update-", 0) == 0) out.push_back(e.path().string());
        }
        return out;
    }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

inline std::string sha256Hex(std::string_view bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

// An Ed25519 key pair made for one test, or read from a PEM file (the reference service's test key).
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    static SigningKey fromPemFile(const std::string& path) {
        SigningKey k;
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
        k.key_.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
        return k;
    }
    // The reference service's test key, from the source tree.
    static SigningKey serviceTestKey() {
        return fromPemFile(std::string(TQ_SOURCE_DIR) + "/devservice/test-keys/update-test-key.pem");
    }
    bool ok() const { return key_ != nullptr; }

    std::string publicKey() const {
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
        return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
    }
    // The signature a release of `version` with these bytes' digest carries.
    std::string signRelease(std::string_view version, std::string_view sha256) const {
        return sign(updateManifest(version, toLowerASCII(sha256)));
    }
    void writePem(const std::string& path) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// A clock that moves on by `step` each time it is read, and a countdown sleep that only records.
class ManualClock {
public:
    explicit ManualClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::steady_clock::time_point now() {
        std::lock_guard lock(mu_);
        t_ += step_;
        return t_;
    }
    // The clock's reading without moving it, in milliseconds since its start.
    int64_t elapsedMs() {
        std::lock_guard lock(mu_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(t_ - start_).count();
    }
    void sleep(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    std::mutex mu_;
    std::chrono::milliseconds step_;
    std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point t_ = start_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// A shell that also notes the manual clock's reading at every event.
class ClockedShell : public ScriptedShell {
public:
    explicit ClockedShell(ManualClock& clock) : clock_(clock) {}
    void emitEvent(const std::string& name, const nlohmann::json& data) override {
        {
            std::lock_guard lock(mu_);
            at_.push_back(clock_.elapsedMs());
        }
        ScriptedShell::emitEvent(name, data);
    }
    std::vector<int64_t> eventTimes() {
        std::lock_guard lock(mu_);
        return at_;
    }

private:
    ManualClock& clock_;
    std::mutex mu_;
    std::vector<int64_t> at_;
};

// An App whose service offers whatever `offer` holds at POST /api/v1/client/update/check; packages are
// served by handlers the test adds to the same server.
class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        service.server().Post("/api/v1/client/update/check", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.set_content(offer.dump(), "application/json");
        });
        addRoutes();
        service.start();
        auto scripted = std::make_unique<ScriptedProcessLauncher>();
        launcher = scripted.get();
        app.updates.setLauncher(std::move(scripted));
        app.updates.setClock([this] { return clock.now(); }, [this](std::chrono::milliseconds d) { clock.sleep(d); });
        app.updates.setTrustedKeys({signer.publicKey()});
        app.overrideServiceURL(service.url());
        app.startup(shell);
    }
    // The server stops here, while everything its handlers use is alive: the members below it and
    // those of derived fixtures are destroyed before the server would stop by itself.
    void TearDown() override {
        app.shutdown(shell);
        service.stop();
    }

    // Handlers for packages, before the server starts.
    virtual void addRoutes() {}

    // Makes the service offer `path` on this server with `digest`, signed for it by the trusted key, and
    // has the app check.
    void offerPackage(const std::string& path, const std::string& digest, bool force = false) {
        {
            std::lock_guard lock(mu);
            offer = {{"hasUpdate", true},    {"latestVersion", "26.7.0"}, {"forceUpdate", force},
                     {"changelog", "修复"},  {"downloadUrl", service.url() + path},
                     {"sha256", digest},     {"publishedAt", "2026-07-01T08:00:00+08:00"},
                     {"message", "有新版本"}, {"signature", signer.signRelease("26.7.0", trimSpace(digest))}};
        }
        auto checked = app.CheckAppUpdate();
        ASSERT_TRUE(checked) << checked.error().message();
    }

    // The core download of `url` as the update start runs it (offered as 26.7.0, signed by the trusted
    // key for `digest`), its progress passed to the shell as the page's events.
    Result<UpdatePackage> download(const std::string& url, const std::string& digest) {
        UpdateDownload d;
        d.url = url;
        d.sha256 = digest;
        d.version = "26.7.0";
        d.signature = signer.signRelease(d.version, trimSpace(digest));
        d.runningVersion = "26.6.9";
        d.publicKeys = {signer.publicKey()};
        return downloadUpdatePackage(d, app.updates, [this](std::string_view phase, int percentage, const std::string& message) {
            shell.emitEvent("app:update:progress", {{"phase", phase}, {"percentage", percentage}, {"message", message}});
        });
    }

    // Progress events as "percentage message" lines, and the other events by name.
    std::vector<std::string> eventLines() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) {
            if (e.name == "app:update:progress") {
                out.push_back(std::to_string(e.data["percentage"].get<int>()) + " " + e.data["phase"].get<std::string>() +
                              " " + e.data["message"].get<std::string>());
            } else {
                out.push_back(e.name + " " + e.data["message"].get<std::string>());
            }
        }
        return out;
    }

    ScopedConfigHome home;
    ScopedTempHome tmp;
    LoopbackServer service;
    ManualClock clock{std::chrono::milliseconds(100)};
    ClockedShell shell{clock};
    App app;
    ScriptedProcessLauncher* launcher = nullptr;
    SigningKey signer;
    std::mutex mu;
    nlohmann::json offer = nlohmann::json::object();
};

}  // namespace tq::test
