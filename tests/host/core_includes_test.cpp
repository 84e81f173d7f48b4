// Each folder of core/ says atop its main header (or main source) what of the program it includes:
// "// core/<name>: ... It includes core/base and core/service only." The folders stand on one another
// only that way, so that a subsystem can be read, built and tested without the ones beside it, and
// none of them reaches up into app/, shell/ or Qt.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The leading comment of a file (after `#pragma once`), its lines joined.
std::string openingComment(const std::string& text) {
    std::istringstream in(text);
    std::string line, comment;
    while (std::getline(in, line)) {
        if (line == "#pragma once") continue;
        if (line.rfind("//", 0) != 0) break;
        comment += line.substr(2) + " ";
    }
    return comment;
}

struct FolderRule {
    bool found = false;
    std::set<std::string> allowed;  // other core folders it may include
};

// The folder's rule as its opening comment states it; found is false when no file opens with
// "// core/<name>:" or none says what it includes.
FolderRule ruleOf(const fs::path& folder) {
    const std::string name = folder.filename().string();
    FolderRule rule;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string comment = openingComment(slurp(entry.path()));
        if (comment.rfind(" core/" + name + ":", 0) != 0) continue;
        std::smatch says;
        if (!std::regex_search(comment, says, std::regex("It\\s+includes([^.]*)"))) continue;
        rule.found = true;
        const std::string sentence = says[1];
        const std::regex folderName("core/(\\w+)");
        for (std::sregex_iterator it(sentence.begin(), sentence.end(), folderName), end; it != end; ++it)
            rule.allowed.insert((*it)[1]);
    }
    return rule;
}

// Every include in the folder that its rule does not allow, as "file → include".
std::vector<std::string> violations(const fs::path& folder) {
    const std::string name = folder.filename().string();
    const FolderRule rule = ruleOf(folder);
    std::vector<std::string> found;
    if (!rule.found) return {name + ": no opening comment says what it includes"};
    const std::regex include(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::istringstream in(slurp(entry.path()));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[2];
            bool ok = true;
            if (m[1] == "<") {
                ok = target.rfind("Q", 0) != 0;  // no Qt in the core
            } else if (target.rfind("core/", 0) == 0) {
                const std::string other = target.substr(5, target.find('/', 5) - 5);
                ok = other == name || rule.allowed.count(other) > 0;
            } else {
                ok = target.find('/') == std::string::npos;  // a header beside it, never app/ or shell/
            }
            if (!ok) found.push_back(name + "/" + entry.path().filename().string() + " → " + target);
        }
    }
    return found;
}

TEST(CoreIncludes, EveryFolderIncludesOnlyWhatItsHeaderSays) {
    const fs::path core = fs::path(TQ_SOURCE_DIR) / "core";
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(core)) {
        if (!entry.is_directory()) continue;
        ++folders;
        EXPECT_EQ(violations(entry.path()), std::vector<std::string>{}) << entry.path();
    }
    EXPECT_GT(folders, 3);
}

TEST(CoreIncludes, AnIncludeAgainstTheRuleIsNamed) {
    tq::test::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "tiles";
    fs::create_directories(folder);
    tq::test::writeFile((folder / "tiles.h").string(),
                        "#pragma once\n// core/tiles: test tiles. It includes core/base only.\n#include \"core/base/error.h\"\n");
    tq::test::writeFile((folder / "tiles.cpp").string(),
                        "#include \"tiles.h\"\n#include \"core/service/api_client.h\"\n#include <QString>\n"
                        "#include \"app/app.h\"\n#include <string>\n");
    EXPECT_EQ(violations(folder), (std::vector<std::string>{"tiles/tiles.cpp → core/service/api_client.h",
                                                           "tiles/tiles.cpp → QString", "tiles/tiles.cpp → app/app.h"}));

    tq::test::writeFile((folder / "tiles.h").string(), "#pragma once\n// Tiles, with no word on includes.\n");
    EXPECT_EQ(violations(folder), std::vector<std::string>{"tiles: no opening comment says what it includes"});
}

}  // namespace
