/*
 * Builds the names table from a text file: load reads it line by line, and each line goes through
 * addLine. addLine splits off three numeric words and keeps the rest of the line as the name,
 * keyed by (device, kind, number); find looks a triple up. A later line for the same triple
 * replaces the earlier name.
 */
#include "tools/kora-nexus/names.h"

#include <fstream>
#include <string_view>

#include "tools/kora-nexus/peer_io.h"

namespace kora::nexus {

namespace {

// Strips spaces and tabs at both ends and a trailing carriage return, so files with CRLF line ends
// parse too.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The first blank-separated word of text, removed from it.
std::string_view takeWord(std::string_view& text) {
    text = trimmed(text);
    // With no blank left, the whole rest is the word and text becomes empty.
    std::size_t end = text.find_first_of(" \t");
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

}  // namespace

bool NameTable::addLine(const std::string& line) {
    std::string_view rest = trimmed(line);
    if (rest.empty() || rest.front() == '#') return true;
    auto device = tools::parseNumber(takeWord(rest));
    auto kind = tools::parseNumber(takeWord(rest));
    auto number = tools::parseNumber(takeWord(rest));
    std::string_view name = trimmed(rest);
    // Kind must be 0 or 1, device and number 0..65535, and a name must remain; e.g. "3 1 12 Studio
    // A" maps (3,1,12) to "Studio A".
    if (!device || !kind || !number || (*kind != 0 && *kind != 1) || *device < 0 ||
        *device > 65535 || *number < 0 || *number > 65535 || name.empty())
        return false;
    names_[{static_cast<int>(*device), static_cast<int>(*kind), static_cast<int>(*number)}] =
        std::string(name);
    return true;
}

bool NameTable::load(const std::string& path, std::vector<std::string>* problems) {
    std::ifstream file(path);
    if (!file) return false;
    std::string line;
    // Lines are counted from 1 for the messages; a bad line is skipped whether or not problems is
    // null.
    for (int number = 1; std::getline(file, line); ++number)
        if (!addLine(line) && problems)
            problems->push_back(path + ":" + std::to_string(number) + ": not \"<device> <kind> " +
                                "<number> <name>\", skipped");
    return true;
}

std::optional<std::string> NameTable::find(int device, int kind, int number) const {
    auto it = names_.find({device, kind, number});
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kora::nexus
