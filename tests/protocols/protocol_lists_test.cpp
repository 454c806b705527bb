// Every list of protocol words outside the code (the demo, the manuals, the
// example profile, the simulator's and the end-to-end tests' tables) names
// each protocol of protocols/protocol_list.h, so that none drifts when a
// protocol is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace kora::test::protocol_lists_test {
namespace {

// The last word of each line is the protocol's full name.
std::vector<std::string> protocolWords() {
    std::vector<std::string> words;
    const auto add = [&](std::initializer_list<const char*> names) {
        words.emplace_back(*(names.end() - 1));
    };
#define KORA_PROTOCOL(id, Name, traits, keys, ...) add({__VA_ARGS__});
#include "protocols/protocol_list.h"
#undef KORA_PROTOCOL
    return words;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The word on its own (any case), not as part of a longer word.
bool namesWord(const std::string& text, const std::string& word) {
    const std::string haystack = lowered(text), needle = lowered(word);
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        if ((at == 0 || !isWordChar(haystack[at - 1])) &&
            (end == haystack.size() || !isWordChar(haystack[end])))
            return true;
    }
    return false;
}

std::string sourceFile(const std::string& relative) {
    std::ifstream in(std::string(KORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProtocolList : public ::testing::TestWithParam<const char*> {};

TEST_P(ProtocolList, NamesEveryProtocol) {
    const std::string text = sourceFile(GetParam());
    ASSERT_FALSE(text.empty()) << GetParam() << " is missing";
    for (const std::string& word : protocolWords())
        EXPECT_TRUE(namesWord(text, word)) << GetParam() << " does not name " << word;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProtocolList,
    ::testing::Values("README.md", "tools/run-demo.sh", "packaging/man/vxr.8",
                      "packaging/man/kora-routersim.1", "packaging/man/kora-wiretap.1",
                      "tools/kora-wiretap/protocol_list.h", "packaging/examples/DEV_012.INI",
                      "docs/vxr.html", "tools/routersim/README.md",
                      "tools/routersim/protocol_list.h", "tests/e2e/router_e2e_test.cpp"));

TEST(ProtocolList, WordsAreFoundOnlyWhole) {
    EXPECT_TRUE(namesWord("Protocol=cox ; COX", "COX"));
    EXPECT_TRUE(namesWord("(SIMPLE)", "SIMPLE"));
    EXPECT_FALSE(namesWord("SIMOSGPI only", "SIMOS"));
    EXPECT_FALSE(namesWord("coxswain", "COX"));
    EXPECT_EQ(protocolWords().size(), 16u);
    EXPECT_EQ(protocolWords().front(), "TVHRCP") << "the full name, not the short word NTP";
}

}  // namespace
}  // namespace kora::test::protocol_lists_test
