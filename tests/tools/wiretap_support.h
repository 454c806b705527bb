// Runs kora-wiretap's decoder over input lines in the test's own process.
#pragma once

#include <string>
#include <vector>

#include "tools/kora-wiretap/decoder.h"

namespace wiretap_test {

using wiretap::Message;

// A line of plain hex that says its direction: "> 2e 53 ..." or "< ...".
std::string toRouter(std::string_view bytes);
std::string fromRouter(std::string_view bytes);
// The same from hex text such as "ff 02 00".
std::string toRouterHex(const std::string& hex);
std::string fromRouterHex(const std::string& hex);

std::vector<Message> decodeLines(const std::string& word, const wiretap::Settings& settings,
                                 const std::vector<std::string>& lines, int port = 0);

// A message's line from its kind to its note: "route level A dest 3 source 12".
std::string summary(const Message& message);
std::vector<std::string> summaries(const std::vector<Message>& messages);

}  // namespace wiretap_test
