// White-space trimming of texts from the page and the service, the base64 codec, and the system's
// reasons in Chinese.
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/base/base64.h"
#include "core/base/file_io.h"
#include "core/base/text_trim.h"
#include "host_test_support.h"

namespace tq::test {
namespace {

TEST(TextTrim, AsciiAndUnicodeBlanks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  发票 ", "发票"},
        {"\u3000\u00a0登录\u2003\u3000", "登录"},
        {"a\u3000b", "a\u3000b"},
        {"\u202f\u205f\u0085x\u2028\u2029", "x"},
        {"末尾是全角字符", "末尾是全角字符"},  // multi-byte letters are not mistaken for blanks
        {"\xe3\x80", "\xe3\x80"},            // a cut sequence stays as it is
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

TEST(Base64, RoundTripOfEveryTailLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 300u}) {
        const std::string part = bytes.substr(0, n);
        Result<std::string> back = base64Decode(base64Encode(part));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, part);
    }
    EXPECT_EQ(base64Encode("发票"), "5Y+R56Wo");
}

}  // namespace
// Reasons reach notices: none carries the system's English words, whatever the error number.
TEST(SystemReason, EveryErrorNumberIsToldInChinese) {
    for (int err = 1; err < 256; ++err) {
        const std::string reason = systemReason(err);
        EXPECT_EQ(std::find_if(reason.begin(), reason.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }),
                  reason.end())
            << err << ": " << reason;
    }
    EXPECT_EQ(systemReason(EXDEV), "系统错误（错误码 " + std::to_string(EXDEV) + "）");
}

}  // namespace tq::test
