// OFD documents converted to PDF: every fixture the generator wrote (tests/fixtures/out/ofd) is
// converted, and the PDF is rendered with pdftoppm and read with pdftotext; ink is sought where the
// fixture drew it (manifest.json, millimetres from the page's top-left corner). Documents to refuse
// meet their Chinese reason; parts damaged inside a valid container fail cleanly or draw; hostile
// files (tests/fixtures/out/hostile) end within their budget, beside a good invoice that is read.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/invoices/archives.h"
#include "core/invoices/invoice_data.h"
#include "core/invoices/ofd.h"
#include "host_test_support.h"
#include "raster_support.h"
#include "scripted_shell.h"

namespace tq::test {
namespace {

using nlohmann::json;

constexpr int kDpi = 150;
constexpr double kPxPerMm = kDpi / 25.4;
constexpr double kToleranceMm = 0.5;

fs::path fixturesDir() { return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "out"; }

std::optional<json> manifest() {
    const std::string text = readFile((fixturesDir() / "manifest.json").string());
    if (text.empty()) return std::nullopt;
    return json::parse(text);
}

std::vector<json> ofdFixtures(const json& m) {
    std::vector<json> out;
    for (const json& f : m["fixtures"])
        if (f.value("kind", "") == "ofd") out.push_back(f);
    return out;
}

int px(double mm) { return int(mm * kPxPerMm); }

Raster render(const std::string& pdf, const TempDir& scratch, int page = 1) { return renderPdfPage(pdf, page, kDpi, scratch); }

// The document's text without white space (pdftotext spaces glyphs placed one by one as it likes).
std::string pdfText(const std::string& pdf, const TempDir& scratch) {
    const std::string out = scratch / "text.txt";
    run("pdftotext -raw " + quoted(pdf) + " " + quoted(out));
    std::string text;
    for (char c : readFile(out))
        if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    return text;
}

std::string withoutSpaces(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

// Box of the pixels of `colour` within `box` grown by `margin` mm: [left, top, right, bottom] in mm.
std::optional<std::array<double, 4>> inkBox(const Raster& r, const std::string& colour, const json& box, double margin) {
    const int x0 = std::max(0, px(box[0].get<double>() - margin)), y0 = std::max(0, px(box[1].get<double>() - margin));
    const int x1 = std::min(r.width - 1, px(box[2].get<double>() + margin)), y1 = std::min(r.height - 1, px(box[3].get<double>() + margin));
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (r.is(colour, x, y)) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    if (right < 0) return std::nullopt;
    return std::array<double, 4>{left / kPxPerMm, top / kPxPerMm, (right + 1) / kPxPerMm, (bottom + 1) / kPxPerMm};
}

std::string describe(const std::array<double, 4>& b) {
    return "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " + std::to_string(b[2]) + ", " + std::to_string(b[3]) + "]";
}

Result<OfdConversion> convertFixture(const json& fixture) {
    const std::string bytes = readFile((fixturesDir() / fixture["file"].get<std::string>()).string());
    return convertOfdToPdf(bytes);
}

class Ofd : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = manifest();
        if (!m_ || ofdFixtures(*m_).empty()) TQ_SKIP_WHEN_MISSING("the OFD fixtures (node tests/fixtures/generate.mjs)");
        if (std::system("pdftoppm -v > /dev/null 2>&1") != 0 || std::system("pdftotext -v > /dev/null 2>&1") != 0)
            TQ_SKIP_WHEN_MISSING("poppler-utils");
    }
    std::optional<json> m_;
};

TEST_F(Ofd, FixturesDrawWhereTheyWereDrawn) {
    for (const json& fixture : ofdFixtures(*m_)) {
        if (fixture.contains("error")) continue;
        SCOPED_TRACE(fixture["file"].get<std::string>());
        Result<OfdConversion> converted = convertFixture(fixture);
        ASSERT_TRUE(converted.ok()) << converted.error().message();
        TempDir scratch;
        const std::string pdf = scratch / "out.pdf";
        writeFile(pdf, converted->pdf);
        const Raster r = render(pdf, scratch);
        EXPECT_NEAR(r.width, fixture["pageSizeMm"][0].get<double>() * kPxPerMm, 1.5);
        EXPECT_NEAR(r.height, fixture["pageSizeMm"][1].get<double>() * kPxPerMm, 1.5);
        // Later pages, each of its own size.
        const json sizes = fixture.value("pageSizesMm", json::array());
        for (size_t page = 1; page < sizes.size(); ++page) {
            const Raster later = render(pdf, scratch, int(page) + 1);
            EXPECT_NEAR(later.width, sizes[page][0].get<double>() * kPxPerMm, 1.5) << "page " << page + 1;
            EXPECT_NEAR(later.height, sizes[page][1].get<double>() * kPxPerMm, 1.5) << "page " << page + 1;
        }

        for (const json& ink : fixture.value("ink", json::array())) {
            const auto found = inkBox(r, ink["colour"], ink["box"], 3);
            ASSERT_TRUE(found) << ink.dump();
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR((*found)[i], ink["box"][i].get<double>(), kToleranceMm) << ink.dump() << " found " << describe(*found);
        }
        // Glyphs of substituted fonts: some ink, none outside the run's box.
        for (const json& ink : fixture.value("inkWithin", json::array())) {
            const auto found = inkBox(r, ink["colour"], ink["box"], 3);
            ASSERT_TRUE(found) << ink.dump();
            EXPECT_GE((*found)[0], ink["box"][0].get<double>() - kToleranceMm) << describe(*found);
            EXPECT_GE((*found)[1], ink["box"][1].get<double>() - kToleranceMm) << describe(*found);
            EXPECT_LE((*found)[2], ink["box"][2].get<double>() + kToleranceMm) << describe(*found);
            EXPECT_LE((*found)[3], ink["box"][3].get<double>() + kToleranceMm) << describe(*found);
        }
        for (const json& p : fixture.value("points", json::array())) {
            const int x = px(p["at"][0].get<double>()), y = px(p["at"][1].get<double>());
            if (p.contains("colour")) {
                EXPECT_TRUE(r.is(p["colour"], x, y)) << p.dump();
            } else {
                const auto got = r.at(x, y);
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], p["rgb"][c].get<int>(), 40) << p.dump();
            }
        }
        // A seal's red stays inside its boundary.
        if (fixture.contains("seal")) {
            const json& box = fixture["seal"];
            const auto all = inkBox(r, "red", json::array({0, 0, 1e4, 1e4}), 0);
            ASSERT_TRUE(all) << "no red on the page";
            EXPECT_GE((*all)[0], box[0].get<double>() - kToleranceMm) << describe(*all);
            EXPECT_GE((*all)[1], box[1].get<double>() - kToleranceMm) << describe(*all);
            EXPECT_LE((*all)[2], box[2].get<double>() + kToleranceMm) << describe(*all);
            EXPECT_LE((*all)[3], box[3].get<double>() + kToleranceMm) << describe(*all);
        }
        if (fixture.contains("qrBoxMm")) {
            const auto qr = inkBox(r, "dark", fixture["qrBoxMm"], 0);
            ASSERT_TRUE(qr) << "no QR code";
            EXPECT_GT((*qr)[2] - (*qr)[0], 15);  // the modules span most of the 22 mm picture
        }
        const std::string text = pdfText(pdf, scratch);
        for (const json& words : fixture.value("text", json::array()))
            EXPECT_NE(text.find(withoutSpaces(words.get<std::string>())), std::string::npos) << words << " not in " << text;
    }
}

TEST_F(Ofd, DocumentsThatCannotBeDrawnSayWhyInChinese) {
    int refused = 0;
    for (const json& fixture : ofdFixtures(*m_)) {
        if (!fixture.contains("error")) continue;
        SCOPED_TRACE(fixture["file"].get<std::string>());
        Result<OfdConversion> converted = convertFixture(fixture);
        ASSERT_FALSE(converted.ok());
        EXPECT_EQ(converted.error().message(), fixture["error"].get<std::string>());
        ++refused;
    }
    EXPECT_GT(refused, 0);
}

TEST_F(Ofd, CustomDataAndTheInvoiceAttachmentComeBack) {
    for (const json& fixture : ofdFixtures(*m_)) {
        if (!fixture.contains("customData")) continue;
        SCOPED_TRACE(fixture["file"].get<std::string>());
        Result<OfdConversion> converted = convertFixture(fixture);
        ASSERT_TRUE(converted.ok()) << converted.error().message();
        std::vector<std::pair<std::string, std::string>> expected;
        for (const json& pair : fixture["customData"]) expected.emplace_back(pair[0], pair[1]);
        EXPECT_EQ(converted->customData, expected);
        if (fixture.contains("invoiceXml")) {
            EXPECT_EQ(converted->invoiceXml, fixture["invoiceXml"].get<std::string>());
        }
    }
    const json* plain = nullptr;
    for (const json& f : m_->at("fixtures"))
        if (f["file"] == "ofd/paths.ofd") plain = &f;
    ASSERT_TRUE(plain);
    Result<OfdConversion> converted = convertFixture(*plain);
    ASSERT_TRUE(converted.ok());
    EXPECT_TRUE(converted->customData.empty());
    EXPECT_TRUE(converted->invoiceXml.empty());
}

// ---- damage inside a valid container ----

struct Part {
    std::string path, bytes;
};

std::vector<Part> partsOf(const std::string& ofd) {
    ArchiveContents contents = expandArchive(ofd, "ofd", 64u << 20, [](const std::string&) { return true; });
    std::vector<Part> parts;
    for (ArchiveEntry& e : contents.entries) parts.push_back({e.name.substr(e.name.find("› ") + std::string("› ").size()), std::move(e.bytes)});
    return parts;
}

// The parts as a zip again, written with libzip.
std::string zipped(const std::vector<Part>& parts, const TempDir& scratch) {
    const std::string path = scratch / "variant.ofd";
    fs::remove(path);
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_TRUE(zip);
    for (const Part& p : parts) {
        zip_source_t* source = zip_source_buffer(zip, p.bytes.data(), p.bytes.size(), 0);
        EXPECT_GE(zip_file_add(zip, p.path.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(zip), 0);
    return readFile(path);
}

bool endsWith(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0; }

// Every good fixture with one part at a time damaged inside an intact container: page content,
// templates, annotations, resource lists and signatures (XML), fonts, pictures and seal values. An
// XML part the document reads, cut short, is refused as that part; spoiled or its digits changed, it
// is drawn or refused in Chinese. A damaged font, picture or seal never
// costs the page: the rest of it is drawn.
TEST_F(Ofd, DamagedPartsInsideTheContainerFailCleanlyOrDraw) {
    TempDir scratch;
    int damaged = 0;
    for (const json& fixture : ofdFixtures(*m_)) {
        if (fixture.contains("error")) continue;
        const std::vector<Part> parts = partsOf(readFile((fixturesDir() / fixture["file"].get<std::string>()).string()));
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string& path = parts[i].path;
            const std::string& bytes = parts[i].bytes;
            // The invoice's own XML among the attachments is read leniently, never drawn.
            const bool attachment = path.find("/Attachs/") != std::string::npos && !endsWith(path, "Attachments.xml");
            const bool xml = endsWith(path, ".xml") && !attachment;
            const bool binary = endsWith(path, ".ttf") || endsWith(path, ".png") || endsWith(path, ".jpg") || endsWith(path, ".bmp") ||
                                endsWith(path, ".jb2") || endsWith(path, ".dat");
            if (!xml && !binary) continue;
            struct Variant {
                std::string name, bytes;
                bool mustFail;  // refused as this part
            };
            std::vector<Variant> variants{{"cut in half", bytes.substr(0, bytes.size() / 2), xml}, {"cut to 9 bytes", bytes.substr(0, 9), xml}};
            std::string spoiled = bytes;
            for (size_t k = 11; k < spoiled.size(); k += 13) spoiled[k] = char(spoiled[k] ^ 0x5a);
            variants.push_back({"spoiled", spoiled, false});
            if (xml) {
                std::string digits = bytes;
                for (char& c : digits)
                    if (c >= '0' && c <= '8') c = '9';
                variants.push_back({"digits made 9", digits, false});
            }
            for (const Variant& v : variants) {
                SCOPED_TRACE(fixture["file"].get<std::string>() + " " + path + " " + v.name);
                std::vector<Part> changed = parts;
                changed[i].bytes = v.bytes;
                Result<OfdConversion> converted = convertOfdToPdf(zipped(changed, scratch));
                ++damaged;
                const std::string parseFailure = "OFD文件已损坏：" + path + "无法解析";
                if (v.mustFail) {
                    ASSERT_FALSE(converted.ok()) << "a cut part the document reads was drawn";
                    EXPECT_EQ(converted.error().message(), parseFailure);
                } else if (binary) {
                    EXPECT_TRUE(converted.ok()) << converted.error().message();
                } else if (!converted.ok()) {
                    const std::string& message = converted.error().message();
                    EXPECT_TRUE(message.rfind("OFD文件", 0) == 0 || message.rfind("不支持的OFD内容", 0) == 0) << message;
                }
                if (converted.ok()) {
                    EXPECT_EQ(converted->pdf.substr(0, 5), "%PDF-");
                }
            }
        }
    }
    EXPECT_GT(damaged, 200);
}

// ---- hostile documents ----

// What the test converts hostile files with: small, so that the fixtures need only cross it.
ImportBudget testBudget() {
    ImportBudget b;
    b.elements = 200'000;
    b.objects = 20'000;
    b.outputBytes = 4u << 20;
    b.pixels = 2'000'000;
    b.decodedBytes = 64u << 20;
    b.time = std::chrono::seconds(20);
    return b;
}

struct ChildOutcome {
    std::string message;  // "" for a conversion that drew, "read" for a PDF read
    long maxRssKb = 0;
    size_t stderrBytes = 0;
};

// Runs `work` in a child process, so that its peak memory is its own and a crash stays there.
ChildOutcome inChild(const std::function<std::string()>& work, const TempDir& scratch) {
    const std::string errPath = scratch / "stderr.txt";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        const std::string message = work();
        (void)!::write(fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.message.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    struct rusage usage{};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the conversion crashed (status " << status << ")";
    out.maxRssKb = usage.ru_maxrss;
    out.stderrBytes = fs::exists(errPath) ? fs::file_size(errPath) : 0;
    return out;
}

std::vector<json> hostileFixtures(const json& m) {
    std::vector<json> out;
    for (const json& f : m["fixtures"])
        if (f.value("kind", "") == "hostile") out.push_back(f);
    return out;
}

constexpr long kHostileMemoryKb = 128 * 1024;  // each hostile file is read within 128 MB resident

// Each hostile file, on its own: drawn or refused as too complex, as described, within the memory
// bound and without a line on standard error for each element.
TEST_F(Ofd, HostileDocumentsEndWithinTheirBudget) {
    TempDir scratch;
    const std::vector<json> hostile = hostileFixtures(*m_);
    ASSERT_GE(hostile.size(), 10u);
    for (const json& fixture : hostile) {
        const std::string file = fixture["file"];
        SCOPED_TRACE(file + ": " + fixture["note"].get<std::string>());
        const std::string bytes = readFile((fixturesDir() / file).string());
        ASSERT_LT(bytes.size(), 64u * 1024) << "a hostile fixture is a small file";
        const ChildOutcome outcome = inChild([&] {
            if (endsWith(file, ".pdf")) return std::string(invoiceDataAttachedToPdf(bytes) ? "data" : "read");
            Result<OfdConversion> converted = convertOfdToPdf(bytes, testBudget());
            return converted ? std::string() : converted.error().message();
        }, scratch);
        const std::string expected = fixture["outcome"];
        if (expected == "drawn") EXPECT_EQ(outcome.message, "");
        else if (expected == "refused") EXPECT_EQ(outcome.message, "OFD文件过于复杂，无法导入");
        else EXPECT_EQ(outcome.message, "read");
        EXPECT_LT(outcome.maxRssKb, kHostileMemoryKb);
        EXPECT_LT(outcome.stderrBytes, 4096u);
    }
    // Time is part of the budget: a document still converting when it runs out is refused.
    ImportBudget noTime = testBudget();
    noTime.time = std::chrono::milliseconds(0);
    Result<OfdConversion> late = convertOfdToPdf(readFile((fixturesDir() / "ofd/invoice.ofd").string()), noTime);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "OFD文件过于复杂，无法导入");
}

// Dropped together with a good invoice, every hostile file gets its row (its reason, or its PDF) and
// the invoice beside them is read.
TEST_F(Ofd, HostileFilesDroppedWithAnInvoiceLeaveItRead) {
    ScopedConfigHome home;
    ScriptedShell shell;
    App app;
    app.startup(shell);
    app.client().importBudget = testBudget();
    std::vector<std::string> paths;
    const std::vector<json> hostile = hostileFixtures(*m_);
    for (const json& f : hostile) paths.push_back((fixturesDir() / f["file"].get<std::string>()).string());
    paths.push_back((fixturesDir() / "ofd/invoice.ofd").string());
    Result<std::vector<InvoiceFileData>> files = app.client().LoadInvoiceFiles(paths);
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), paths.size());
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string name = fs::path(paths[i]).filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(files->at(i).Name, name);
        Result<InvoiceFileContent> held = app.client().ReadInvoiceFile(files->at(i).FileID);
        if (hostile[i]["outcome"] == "refused") {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().message(), "OFD文件过于复杂，无法导入：" + name);
        } else {
            ASSERT_TRUE(held) << held.error().message();
            EXPECT_EQ(held->Bytes->substr(0, 5), "%PDF-");
        }
    }
    const json* invoice = nullptr;
    for (const json& f : m_->at("fixtures"))
        if (f["file"] == "ofd/invoice.ofd") invoice = &f;
    ASSERT_TRUE(invoice);
    EXPECT_EQ(files->back().Data.value("invoiceNumber", ""), invoice->at("expect").at("invoiceNumber").get<std::string>());
    EXPECT_TRUE(app.client().ReadInvoiceFile(files->back().FileID));
}

// Imported, an OFD is held as the PDF it converts to, with the data it carries; one that cannot be
// read is a row saying why, and the file beside it still comes in.
TEST_F(Ofd, ImportHoldsTheConvertedPdfAndItsData) {
    ScopedConfigHome home;
    ScriptedShell shell;
    App app;
    app.startup(shell);
    const json* invoice = nullptr;
    const json* damaged = nullptr;
    for (const json& f : m_->at("fixtures")) {
        if (f["file"] == "ofd/invoice.ofd") invoice = &f;
        if (f["file"] == "ofd/damaged.ofd") damaged = &f;
    }
    ASSERT_TRUE(invoice && damaged);
    Result<std::vector<InvoiceFileData>> files = app.client().LoadInvoiceFiles(
        {(fixturesDir() / "ofd/damaged.ofd").string(), (fixturesDir() / "ofd/invoice.ofd").string()});
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 2u);
    Result<InvoiceFileContent> refused = app.client().ReadInvoiceFile(files->at(0).FileID);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), damaged->at("error").get<std::string>() + "：damaged.ofd");

    const InvoiceFileData& taken = files->at(1);
    EXPECT_EQ(taken.MimeType, "application/pdf");
    EXPECT_EQ(taken.Format, "ofd");
    EXPECT_EQ(taken.Data.value("invoiceNumber", ""), invoice->at("expect").at("invoiceNumber").get<std::string>());
    EXPECT_EQ(taken.Data.value("invoiceDate", ""), invoice->at("expect").at("invoiceDate").get<std::string>());
    Result<InvoiceFileContent> held = app.client().ReadInvoiceFile(taken.FileID);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->Bytes->substr(0, 5), "%PDF-");
    EXPECT_EQ(taken.Size, held->Bytes->size());
}

}  // namespace
}  // namespace tq::test
