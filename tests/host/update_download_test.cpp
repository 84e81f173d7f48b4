// The update download against a loopback server: statuses, size limits before and while reading,
// progress events and their rate limits, digest rules, file names and the clean-up after failures.
// (Signatures and versions: update_signature_test.cpp.)
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update_test_support.h"

namespace tq::test {
namespace {

using nlohmann::json;
// Typed size_t so that products such as 600 * kMiB are worked out in size_t and not in int.
constexpr size_t kMiB = 1024 * 1024;

// Deterministic bytes that are not all alike.
std::string makePackage(size_t size) {
    std::string s(size, '\0');
    // The state must start non-zero: shifts and XORs turn zero into zero, and every byte would
    // then be equal. The fixed start gives the same package, and so the same digest, on each run.
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Only the low eight bits of the 32-bit state go into the package.
        c = static_cast<char>(x);
    }
    return s;
}

// Serves `total` zero bytes, with or without a declared length, without ever holding them.
void serveZeros(httplib::Response& res, size_t total, bool declared) {
    // Static because the providers below run after this function has returned, when a local buffer
    // would be gone. It also lets the lambdas use it without capturing it.
    static const std::string zeros(256 * 1024, '\0');
    if (declared) {
        res.set_content_provider(total, "application/octet-stream", [](size_t, size_t length, httplib::DataSink& sink) {
            // Hands over at most 256 KiB per call; the server calls again with the remaining
            // length until `total` bytes are out.
            return sink.write(zeros.data(), std::min(length, zeros.size()));
        });
    } else {
        res.set_chunked_content_provider("application/octet-stream", [total](size_t offset, httplib::DataSink& sink) {
            // The last piece may be shorter. For 512 MiB + 1, 2048 full pieces bring offset to 512
            // MiB, and n is then 1.
            const size_t n = std::min(zeros.size(), total - offset);
            if (!sink.write(zeros.data(), n)) return false;
            // With no declared length, done() is what tells the server that the body is complete.
            if (offset + n == total) sink.done();
            return true;
        });
    }
}

// Lowercase hex SHA-256 of `total` zero bytes, fed to the hash in blocks of 1 MiB so that 512 MiB
// never sits in memory. A total of 0 skips the loop and gives the digest of empty input.
std::string zerosDigest(size_t total) {
    static const std::string zeros(kMiB, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t done = 0; done < total; done += zeros.size()) EVP_DigestUpdate(ctx, zeros.data(), std::min(zeros.size(), total - done));
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // High half of the byte first, so 0xA3 becomes "a3".
    for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
}

class UpdateDownloadTest : public UpdateFixture {
protected:
    void addRoutes() override {
        auto& s = service.server();
        // Every path below /pkg/ answers with the same bytes, so a test can vary the file name or
        // the digest alone. set_content knows the whole body, so its length is declared.
        s.Get(R"(/pkg/.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/octet-stream");
        });
        // The same bytes without a declared length, in pieces of 64 KiB.
        s.Get(R"(/stream/.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                // The package has 3158073 bytes: 48 full pieces reach 3145728, and the last one
                // carries the remaining 12345.
                const size_t n = std::min<size_t>(64 * 1024, package.size() - offset);
                if (!sink.write(package.data() + offset, n)) return false;
                if (offset + n == package.size()) sink.done();
                return true;
            });
        });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pkg/app.exe"); });
        s.Get("/missing.exe", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        s.Get("/declared-600m.exe", [](const httplib::Request&, httplib::Response& res) { serveZeros(res, 600 * kMiB, true); });
        s.Get("/declared-512m.exe", [](const httplib::Request&, httplib::Response& res) { serveZeros(res, 512 * kMiB, true); });
        s.Get("/declared-512m-plus-1.exe", [](const httplib::Request&, httplib::Response& res) { serveZeros(res, 512 * kMiB + 1, true); });
        s.Get("/stream-512m-plus-1.exe", [](const httplib::Request&, httplib::Response& res) { serveZeros(res, 512 * kMiB + 1, false); });
    }

    std::vector<ScriptedShell::Event> progressEvents(const std::string& phase) const {
        std::vector<ScriptedShell::Event> out;
        for (const auto& e : shell.events())
            if (e.name == "app:update:progress" && e.data["phase"] == phase) out.push_back(e);
        return out;
    }

    // About 3.01 MiB, which the progress messages round to "3.0MB"; the patterns and limits in the
    // progress tests depend on this size. The odd 12345 bytes make the final piece a partial one.
    const std::string package = makePackage(3 * kMiB + 12345);
};

TEST_F(UpdateDownloadTest, FailuresEmitOneFailedEventAndLeaveNoFolder) {
    struct Case {
        std::string path;
        std::string message;  // exact, or a prefix when it ends in ": "
    };
    const std::vector<Case> cases = {
        {"/missing.exe", "下载更新包失败，服务返回状态码 404"},
        {"/declared-600m.exe", "更新包过大，请重新检查版本包"},
        {"/pkg/wrong-digest.exe", "更新包校验失败，请重新检查更新"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The shell keeps its events across the cases, so the count taken here later cuts off
        // those of earlier rounds.
        const size_t before = shell.events().size();
        // The wrong digest still has the 64 hex digits of a SHA-256. The other two cases offer the
        // package's real digest, but are refused before it matters.
        offerPackage(c.path, c.path == "/pkg/wrong-digest.exe" ? std::string(64, 'a') : sha256Hex(package));
        Error err = app.StartAppUpdate(service.url() + c.path);
        EXPECT_EQ(err.message(), c.message);
        std::vector<std::string> lines = eventLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        // Must stop the test here if it fails, because front(), back() and the index size() - 2
        // below need two lines.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "5 download 正在下载新版本");
        EXPECT_EQ(lines.back(), "app:update:failed " + c.message);
        // rfind with position 0 can match only at the start, so this counts the lines that begin
        // with the failure event's name.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("app:update:failed", 0) == 0; }), 1);
        if (c.path == "/pkg/wrong-digest.exe") {
            // Refused after every byte was in and the event at 80 was out.
            EXPECT_EQ(lines[lines.size() - 2], "80 download 下载完成，正在校验更新包");
        } else {
            // Refused at the head: no byte was taken in, so there is no download progress at all.
            EXPECT_EQ(lines.size(), 2u);
        }
        EXPECT_TRUE(tmp.updateFolders().empty());
        EXPECT_TRUE(launcher->launches().empty());
    }
    // The update can be tried again after a failure.
    offerPackage("/pkg/app.exe", sha256Hex(package));
    // An Error that tests false means success. The same app object is used as in the failed
    // rounds, so leftover state from them would show here.
    EXPECT_FALSE(app.StartAppUpdate(service.url() + "/pkg/app.exe"));
}

TEST_F(UpdateDownloadTest, SizeLimitIs512MiBDeclaredOrReceived) {
    // Exactly 512 MiB is accepted.
    auto ok = download(service.url() + "/declared-512m.exe", zerosDigest(512 * kMiB));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(fs::file_size(ok->File), 512 * kMiB);
    // A successful download leaves its folder to the caller. It has to go before the loop below,
    // which expects no update folder at all.
    fs::remove_all(ok->Dir);

    // One byte more is refused, whether declared in the head or only found while reading.
    for (const char* path : {"/declared-512m-plus-1.exe", "/stream-512m-plus-1.exe"}) {
        SCOPED_TRACE(path);
        // The digest of empty input cannot match either body. The message checked below therefore
        // also shows that the size is refused before any digest comparison.
        auto r = download(service.url() + path, zerosDigest(0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "更新包过大，请重新检查版本包");
        EXPECT_TRUE(tmp.updateFolders().empty());
    }
}

TEST_F(UpdateDownloadTest, KnownSizeProgressRisesFrom5To75AtMostEvery300ms) {
    auto r = download(service.url() + "/pkg/app.exe", sha256Hex(package));
    ASSERT_TRUE(r) << r.error().message();
    const auto events = shell.events();
    const auto times = shell.eventTimes();
    // The opening event at 5 and the closing one at 80 take two places, so at least two progress
    // events lie between them.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(eventLines().front(), "5 download 正在下载新版本");
    EXPECT_EQ(eventLines().back(), "80 download 下载完成，正在校验更新包");

    const std::regex message(R"(正在下载新版本（(\d+\.\d)MB / 3\.0MB）)");
    int last = -1;
    // Far enough in the past for the first progress event to pass the gap check. The gap after the
    // opening event is thus not tested, only those between progress events.
    int64_t lastAt = -1000000;
    // Runs from the second event to the last but one, leaving out the opening and closing events,
    // whose texts do not fit the pattern.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        const int p = events[i].data["percentage"];
        std::smatch m;
        const std::string text = events[i].data["message"];
        ASSERT_TRUE(std::regex_match(text, m, message)) << text;
        // Strictly greater, so an event that repeats the previous percentage fails even when it
        // comes late enough.
        EXPECT_GT(p, last);
        EXPECT_GE(p, 5);
        EXPECT_LE(p, 75);
        EXPECT_GE(times[i] - lastAt, 300) << "event " << i;
        last = p;
        lastAt = times[i];
    }
}

TEST_F(UpdateDownloadTest, UnknownSizeReports45AtMostOncePerSecond) {
    auto r = download(service.url() + "/stream/app.exe", sha256Hex(package));
    ASSERT_TRUE(r) << r.error().message();
    const auto events = shell.events();
    const auto times = shell.eventTimes();
    ASSERT_GE(events.size(), 4u) << "expected several progress events";
    EXPECT_EQ(eventLines().front(), "5 download 正在下载新版本");
    EXPECT_EQ(eventLines().back(), "80 download 下载完成，正在校验更新包");

    const std::regex message(R"(正在下载新版本（已下载 (\d+\.\d)MB）)");
    double lastMB = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].data["percentage"], 45);
        std::smatch m;
        const std::string text = events[i].data["message"];
        ASSERT_TRUE(std::regex_match(text, m, message)) << text;
        const double mb = std::stod(m[1]);
        // Equal values are allowed, because amounts rounded to one decimal can repeat between two
        // events.
        EXPECT_GE(mb, lastMB);
        // Even the complete package of about 3.01 MiB is shown as 3.0.
        EXPECT_LE(mb, 3.0);
        lastMB = mb;
        // Event 0 is the opening one, so the first gap between two progress events is the one from
        // event 1 to event 2.
        if (i > 1) {
            EXPECT_GE(times[i] - times[i - 1], 1000) << "event " << i;
        }
    }
}

TEST_F(UpdateDownloadTest, FileNameComesFromTheAddressAndTheDigestIgnoresLetterCase) {
    struct Case {
        std::string path;
        std::string file;
    };
    const std::string upper = [&] {
        std::string d = sha256Hex(package);
        // The cast to unsigned char comes first because toupper is undefined for negative values
        // other than EOF.
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Blanks in front and a line feed behind check that the digest is trimmed as well as
        // compared without regard to case.
        return "  " + d + "\n";
    }();
    // Slashes and backslashes in the query must not split the name, percent escapes stay
    // undecoded, and a trailing slash is dropped. A redirect keeps the name from the address first
    // asked for, not "app.exe" from its destination.
    for (const Case& c : std::vector<Case>{{"/pkg/app.exe?sig=a/b\\c.exe", "app.exe"},
                                           {"/pkg/%E6%96%B0%20app", "%E6%96%B0%20app"},
                                           {"/pkg/dir/", "dir"},
                                           {"/redirect", "redirect"}}) {
        SCOPED_TRACE(c.path);
        auto r = download(service.url() + c.path, upper);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(fs::path(r->File).filename().string(), c.file);
        EXPECT_EQ(fs::path(r->File).parent_path().string(), r->Dir);
        EXPECT_TRUE(std::regex_match(fs::path(r->Dir).filename().string(), std::regex(R"(tq-auth-update-\d+)")));
        EXPECT_EQ(fs::path(r->Dir).parent_path(), tmp.dir().path());
        EXPECT_EQ(readFile(r->File), package);
        fs::remove_all(r->Dir);
    }
}

TEST(UpdateFileName, LastElementBeforeTheQuery) {
    // Both slash and backslash separate elements, and the query is cut before the last one is
    // sought. A fragment stays in the name. When nothing or only "." is left, the fallback is
    // "update.exe".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/a/app.exe", "app.exe"},
        {"http://h/a/app.exe?x=/y/z.exe", "app.exe"},
        {"http://h/a/app.exe/?x", "app.exe"},
        {"http://h/a\\b\\setup.exe", "setup.exe"},
        {"http://h/a/%E6%96%B0.exe", "%E6%96%B0.exe"},
        {"http://h/a/app.exe#frag", "app.exe#frag"},
        {"", "update.exe"},
        {"?x=1", "update.exe"},
        {"/", "update.exe"},
        {"http://h/a/.", "update.exe"},
        {"http://h/a/./?q", "update.exe"},
        {"\\", "update.exe"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(updateFileNameForURL(url), name) << url;
}

TEST_F(UpdateDownloadTest, RequestAndTransportFailuresNameTheCause) {
    const RefusingPort nobody;
    // The first address lacks its closing bracket and fails while the request is being created.
    // The others get past that step and fail in the download, so the ftp and file schemes are
    // reported like a refused connection.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://[::1", "创建下载请求失败: "},
        {"http://" + nobody.hostPort() + "/app.exe", "下载更新包失败: "},
        {"ftp://127.0.0.1/app.exe", "下载更新包失败: "},
        {"file:///etc/passwd", "下载更新包失败: "},
    };
    for (const auto& [url, prefix] : cases) {
        auto r = download(url, sha256Hex(package));
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << url << " -> " << r.error().message();
        // The prefix alone is not enough: some text naming the cause has to follow it.
        EXPECT_GT(r.error().message().size(), prefix.size()) << url;
        EXPECT_TRUE(tmp.updateFolders().empty()) << url;
    }
}

}  // namespace
}  // namespace tq::test
