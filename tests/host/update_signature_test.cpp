// Signed updates: which versions may be installed, the Ed25519 check with several built-in keys, the
// build's own keys, the signing tool, and a table of offers by the reference service, each started
// through the host method: a refused package leaves nothing behind and starts nothing.
#include <cstdio>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/update/update_version.h"
#include "devservice_process.h"
#include "update_test_support.h"

namespace tq::test {
namespace {

using nlohmann::json;

const std::string kBadSignature = "更新包签名无效，已取消更新";
const std::string kNotNewer = "更新包版本不高于当前版本，已取消更新";
const std::string kBadVersion = "更新包版本号无效，已取消更新";

std::string testKeyPath() { return std::string(TQ_SOURCE_DIR) + "/devservice/test-keys/update-test-key.pem"; }
std::string testPublicKey() { return trimSpace(readFile(std::string(TQ_SOURCE_DIR) + "/devservice/test-keys/update-test-key.pub")); }

// Standard output of a command, or nothing when it failed.
std::optional<std::string> commandOutput(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

TEST(UpdateVersion, NewerAlwaysOlderOnlyForcedOnTheSameMajorLine) {
    struct Case {
        const char* offered;
        bool forced;
        std::string message;  // empty: may be installed
    };
    const std::vector<Case> cases = {
        {"26.7.0", false, ""},
        {"26.6.10", false, ""},      // parts compare as numbers, not as text
        {"26.6.9.1", false, ""},
        {"27.0", false, ""},
        {"26.6.9", false, kNotNewer},
        {"26.6.9.0", false, kNotNewer},  // a missing part counts as 0
        {"26.6.8", false, kNotNewer},
        {"3.0.0", false, kNotNewer},
        {"26.6.9", true, ""},  // a forced reinstall of the same release
        {"26.1.0", true, ""},  // a forced step back on the same major line
        {"25.9.9", true, kNotNewer},
        {"", false, kBadVersion},
        {"v26.7.0", false, kBadVersion},
        {"26..7", false, kBadVersion},
        {"26.7.0-beta", true, kBadVersion},
        {"26.7.", false, kBadVersion},
        {"1234567890.0", false, kBadVersion},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkOfferedVersion("26.6.9", c.offered, c.forced).message(), c.message)
            << c.offered << (c.forced ? " forced" : "");
    }
}

TEST(UpdateSignature, AnyBuiltInKeyMaySignTheManifestOfVersionAndDigest) {
    const SigningKey oldKey, newKey, otherKey;
    const std::string digest = sha256Hex("package bytes");
    const std::string manifest = updateManifest("26.7.0", digest);
    EXPECT_EQ(manifest, "tq-invoice-update\nversion=26.7.0\nsha256=" + digest + "\n");
    const std::vector<std::string> both = {oldKey.publicKey(), newKey.publicKey()};

    EXPECT_TRUE(verifyUpdateSignature(both, manifest, newKey.sign(manifest)));
    EXPECT_TRUE(verifyUpdateSignature(both, manifest, oldKey.sign(manifest)));
    EXPECT_FALSE(verifyUpdateSignature({oldKey.publicKey()}, manifest, newKey.sign(manifest)));
    EXPECT_FALSE(verifyUpdateSignature(both, manifest, otherKey.sign(manifest)));
    EXPECT_FALSE(verifyUpdateSignature({}, manifest, oldKey.sign(manifest)));
    // Unusable entries in the list are never trusted and do not stop the others.
    EXPECT_TRUE(verifyUpdateSignature({"", "abc", std::string(44, 'A'), base64Encode(std::string(32, '\0')), newKey.publicKey()},
                                      manifest, newKey.sign(manifest)));

    // The signature holds the version and the digest: neither can be changed under it.
    const std::string good = oldKey.sign(manifest);
    for (const std::string& other : {updateManifest("26.8.0", digest), updateManifest("26.7.0", sha256Hex("other bytes")),
                                     updateManifest("26.7.0", toLowerASCII(digest) + "\n")}) {
        EXPECT_FALSE(verifyUpdateSignature(both, other, good)) << other;
    }
    // Malformed signatures.
    for (const std::string& bad : {std::string(), good.substr(0, good.size() - 4), good.substr(4), "!!" + good.substr(2),
                                   base64Encode(std::string(64, '\0')), good + good}) {
        EXPECT_FALSE(verifyUpdateSignature(both, manifest, bad)) << bad;
        EXPECT_EQ(isSignatureShaped(bad), bad == base64Encode(std::string(64, '\0'))) << bad;
    }
    EXPECT_TRUE(isSignatureShaped(good));

    EXPECT_EQ(splitKeyList(" a ;; b;\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(UpdateSignature, TheBuildTrustsWellFormedKeys) {
    const std::vector<std::string> keys = splitKeyList(build::kUpdatePublicKeys);
    ASSERT_FALSE(keys.empty());
    for (const std::string& key : keys) {
        Result<std::string> raw = base64Decode(key);
        ASSERT_TRUE(raw) << key;
        EXPECT_EQ(raw->size(), 32u) << key;
    }
    // The App starts out trusting exactly these.
    App app;
    EXPECT_EQ(app.updates.trustedKeys(), keys);
}

TEST(UpdateSignature, TheSigningToolSignsWhatTheProgramChecks) {
    const TempDir dir;
    const std::string package = dir / "tq-invoice 26.7.0.exe";
    writeFile(package, "the new build\n" + std::string(100000, 'z'));
    const std::string tool = std::string(TQ_SOURCE_DIR) + "/scripts/sign-update";

    auto signature = commandOutput(quoted(tool) + " " + quoted(testKeyPath()) + " " + quoted(package) + " 26.7.0");
    ASSERT_TRUE(signature);
    const std::vector<std::string> keys = {testPublicKey()};
    EXPECT_TRUE(verifyUpdateSignature(keys, updateManifest("26.7.0", sha256Hex(readFile(package))), trimSpace(*signature)));
    EXPECT_FALSE(verifyUpdateSignature(keys, updateManifest("26.7.1", sha256Hex(readFile(package))), trimSpace(*signature)));

    EXPECT_EQ(commandOutput(quoted(tool) + " --public " + quoted(testKeyPath())), testPublicKey() + "\n");
    // A new key: private to its owner, its public half printed; an existing file is never overwritten.
    auto made = commandOutput(quoted(tool) + " --new-key " + quoted(dir / "release.pem"));
    ASSERT_TRUE(made);
    EXPECT_EQ(fileMode(dir / "release.pem") & 0777, 0600u);
    EXPECT_EQ(made, commandOutput(quoted(tool) + " --public " + quoted(dir / "release.pem")));
    EXPECT_FALSE(commandOutput(quoted(tool) + " --new-key " + quoted(dir / "release.pem") + " 2>/dev/null"));
    EXPECT_FALSE(commandOutput(quoted(tool) + " " + quoted(testKeyPath()) + " " + quoted(package) + " v1 2>/dev/null"));
}

// One offer of the reference service, started through the host method.
struct OfferCase {
    std::string name;
    std::string version = "99.0.0";
    bool force = false;
    // Changes the release's descriptor (and may replace the file's bytes) before the check.
    std::function<void(json& release, std::string& bytes)> tamper;
    std::string signingKey;            // the service signs with this PEM file instead of its test key
    std::vector<std::string> trusted;  // the keys the program trusts
    std::string message;               // empty: accepted and handed off
};

class SignedOfferTest : public ::testing::Test {
protected:
    // Runs one case on a service and an App of its own.
    void run(const OfferCase& c) {
        SCOPED_TRACE(c.name);
        const TempDir data;
        const std::string package = "new build " + c.name + std::string(300000, 'x');
        std::string served = package;
        json release = {{"version", c.version}, {"file", "tq-invoice-next"}, {"platform", "linux"},
                        {"force", c.force},     {"anyVersion", true},        {"publishedAt", "2026-07-01T10:00:00+08:00"}};
        if (c.tamper) c.tamper(release, served);
        fs::create_directories(data / "updates");
        writeFile(data / "updates/tq-invoice-next", served);
        writeFile(data / "updates/release.json", release.dump());

        std::vector<std::string> extra;
        if (!c.signingKey.empty()) extra = {"--signing-key", c.signingKey};
        DevServiceProcess service(data.str(), extra);
        ASSERT_FALSE(service.url().empty());
        ScriptedShell shell;
        App app;
        auto scripted = std::make_unique<ScriptedProcessLauncher>();
        ScriptedProcessLauncher* launcher = scripted.get();
        app.updates.setLauncher(std::move(scripted));
        app.updates.setClock(nullptr, [](std::chrono::milliseconds) {});
        app.updates.setTrustedKeys(c.trusted);
        app.overrideServiceURL(service.url());
        app.startup(shell);

        auto offer = app.CheckAppUpdate();
        ASSERT_TRUE(offer) << offer.error().message();
        ASSERT_TRUE(offer->HasUpdate);
        const Error err = app.StartAppUpdate(offer->DownloadURL);
        const auto events = shell.events();
        ASSERT_FALSE(events.empty());
        if (c.message.empty()) {
            EXPECT_FALSE(err) << err.message();
            const auto launches = launcher->launches();
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_EQ(readFile(launches[0].source), served);
            EXPECT_EQ(tmp.updateFolders().size(), 1u);
        } else {
            EXPECT_EQ(err.message(), c.message);
            EXPECT_EQ(events.back().name, "app:update:failed");
            EXPECT_EQ(events.back().data["message"], c.message);
            EXPECT_TRUE(launcher->launches().empty());
            EXPECT_TRUE(tmp.updateFolders().empty());
        }
        app.shutdown(shell);
        for (const std::string& folder : tmp.updateFolders()) fs::remove_all(folder);
    }

    ScopedConfigHome home;
    ScopedTempHome tmp;
};

TEST_F(SignedOfferTest, OnlyAPackageSignedByABuiltInKeyForItsVersionIsHandedOff) {
    if (!fs::exists(devServicePath())) TQ_SKIP_WHEN_MISSING("tq-devservice is not built beside the tests");
    const SigningKey testKey = SigningKey::serviceTestKey();
    ASSERT_TRUE(testKey.ok());
    ASSERT_EQ(testKey.publicKey(), testPublicKey());
    const SigningKey otherKey, rotatedKey;
    const TempDir keys;
    const std::string rotatedPem = keys / "rotated.pem";
    rotatedKey.writePem(rotatedPem);
    const std::vector<std::string> testOnly = {testPublicKey()};
    const std::vector<std::string> rotation = {testPublicKey(), rotatedKey.publicKey()};
    // The signature the service makes for these bytes, taken before they are tampered with.
    const auto signedAs = [&](const std::string& version, const std::string& bytes) {
        return testKey.signRelease(version, sha256Hex(bytes));
    };

    const std::vector<OfferCase> cases = {
        {"good", "99.0.0", false, nullptr, "", testOnly, ""},
        {"signed by another key", "99.0.0", false,
         [&](json& r, std::string& b) { r["signature"] = otherKey.signRelease("99.0.0", sha256Hex(b)); }, "", testOnly,
         kBadSignature},
        {"signature of other bytes", "99.0.0", false,
         [&](json& r, std::string&) { r["signature"] = signedAs("99.0.0", "other bytes"); }, "", testOnly, kBadSignature},
        {"signature made for an older version", "99.0.0", false,
         [&](json& r, std::string& b) { r["signature"] = signedAs("26.5.0", b); }, "", testOnly, kBadSignature},
        {"truncated signature", "99.0.0", false,
         [&](json& r, std::string& b) { r["signature"] = signedAs("99.0.0", b).substr(0, 80); }, "", testOnly, kBadSignature},
        {"signature not base64", "99.0.0", false,
         [&](json& r, std::string& b) { r["signature"] = "*" + signedAs("99.0.0", b).substr(1); }, "", testOnly,
         kBadSignature},
        {"no signature", "99.0.0", false, [&](json& r, std::string&) { r["signature"] = ""; }, "", testOnly, kBadSignature},
        // The service offers the digest of what it now serves, under the signature of what was signed.
        {"package changed after signing", "99.0.0", false,
         [&](json& r, std::string& b) {
             r["signature"] = signedAs("99.0.0", b);
             b[100] = 'y';
             r["sha256"] = sha256Hex(b);
         },
         "", testOnly, kBadSignature},
        {"older version", "26.6.8", false, nullptr, "", testOnly, kNotNewer},
        {"equal version", "26.6.9", false, nullptr, "", testOnly, kNotNewer},
        {"equal version, forced", "26.6.9", true, nullptr, "", testOnly, ""},
        {"older major line, forced", "25.0.0", true, nullptr, "", testOnly, kNotNewer},
        {"rotated key, both built in", "99.0.0", false, nullptr, rotatedPem, rotation, ""},
        {"old key, both built in", "99.0.0", false, nullptr, "", rotation, ""},
        {"rotated key, only the old one built in", "99.0.0", false, nullptr, rotatedPem, testOnly, kBadSignature},
        {"no key built in", "99.0.0", false, nullptr, "", {}, kBadSignature},
    };
    for (const OfferCase& c : cases) run(c);
}

}  // namespace
}  // namespace tq::test
