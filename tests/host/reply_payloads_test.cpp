// How outcomes are written for the page: one text, or a long list in parts the page joins.
#include "app/bound_method.h"
#include "host_test_support.h"

namespace tq::test {
namespace {

using nlohmann::ordered_json;

// The parts joined as the page joins them.
ordered_json joined(const std::vector<std::string>& parts) {
    ordered_json whole = ordered_json::array();
    for (const auto& part : parts)
        for (auto& element : ordered_json::parse(part)) whole.push_back(element);
    return whole;
}

TEST(ReplyPayloads, SingleTexts) {
    EXPECT_EQ(replyPayloads(CallOutcome::success(), 8), std::vector<std::string>{""});
    EXPECT_EQ(replyPayloads(CallOutcome::failure("读取失败"), 4), std::vector<std::string>{"\"读取失败\""});
    EXPECT_EQ(replyPayloads(CallOutcome::success(ordered_json{{"b", 1}, {"a", "长文本长文本"}}), 4),
              std::vector<std::string>{"{\"b\":1,\"a\":\"长文本长文本\"}"});
    EXPECT_EQ(replyPayloads(CallOutcome::success(ordered_json::array()), 4), std::vector<std::string>{"[]"});
    // a list that fits goes whole, written as before
    const ordered_json small = ordered_json::array({ordered_json{{"name", "a.pdf"}}, 2});
    EXPECT_EQ(replyPayloads(CallOutcome::success(small), 1000), std::vector<std::string>{small.dump()});
}

TEST(ReplyPayloads, LongListsInPartsOfWholeElements) {
    ordered_json files = ordered_json::array();
    for (int i = 0; i < 40; ++i)
        files.push_back(ordered_json{{"name", "发票-" + std::to_string(i) + ".pdf"}, {"content", std::string(i * 7 % 50, 'A')}});
    files.push_back(ordered_json{{"name", "big.pdf"}, {"content", std::string(500, 'B')}});  // larger than a part
    files.push_back(nullptr);
    for (size_t limit : {1u, 64u, 200u, 100000u}) {
        const auto parts = replyPayloads(CallOutcome::success(files), limit);
        EXPECT_EQ(joined(parts).dump(), files.dump()) << limit;
        for (const auto& part : parts) {
            const auto list = ordered_json::parse(part);
            ASSERT_TRUE(list.is_array());
            EXPECT_FALSE(list.empty());
            EXPECT_TRUE(part.size() <= limit || list.size() == 1) << limit << ": " << part;
        }
        if (limit == 100000u) {
            EXPECT_EQ(parts.size(), 1u);
        } else if (limit == 1u) {
            EXPECT_EQ(parts.size(), files.size());
        }
    }
}

}  // namespace
}  // namespace tq::test
