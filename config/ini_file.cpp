#include "config/ini_file.h"

#include "config/atomic_file.h"
#include "config/text.h"

namespace kora {
namespace {

// What one line of a profile file is.
struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string_view name;   // section name or key
    std::string_view value;  // key lines only, trimmed, quotes kept
};

Line classify(std::string_view raw) {
    const std::string_view s = text::trimBlanks(raw);
    if (s.empty() || s.front() == ';') return {};
    if (s.front() == '[') {
        std::string_view name = s.substr(1);
        const auto close = name.find(']');
        if (close != std::string_view::npos) name = name.substr(0, close);
        return {Line::kSection, text::trimBlanks(name), {}};
    }
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string_view key = text::trimBlanks(s.substr(0, eq));
    if (key.empty()) return {};
    return {Line::kKey, key, text::trimBlanks(s.substr(eq + 1))};
}

std::string_view withoutQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string> splitLines(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        std::string_view line = bytes.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        bytes.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace

IniDocument IniDocument::load(const std::string& path) {
    IniDocument doc;
    if (auto bytes = readWholeFile(path)) doc.lines_ = splitLines(*bytes);
    return doc;
}

bool IniDocument::findSection(std::string_view section, size_t& begin, size_t& end) const {
    size_t i = 0;
    for (; i < lines_.size(); ++i) {
        const Line line = classify(lines_[i]);
        if (line.kind == Line::kSection && text::equalNoCase(line.name, section)) break;
    }
    if (i == lines_.size()) return false;
    begin = i;
    for (end = i + 1; end < lines_.size(); ++end)
        if (classify(lines_[end]).kind == Line::kSection) break;
    return true;
}

bool IniDocument::hasSection(std::string_view section) const {
    size_t begin = 0, end = 0;
    return findSection(section, begin, end);
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
    size_t begin = 0, end = 0;
    if (!findSection(section, begin, end)) return std::nullopt;
    for (size_t i = begin + 1; i < end; ++i) {
        const Line line = classify(lines_[i]);
        if (line.kind == Line::kKey && text::equalNoCase(line.name, key))
            return std::string(withoutQuotes(line.value));
    }
    return std::nullopt;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string entry = std::string(key) + "=" + std::string(value);
    size_t begin = 0, end = 0;
    if (!findSection(section, begin, end)) {
        if (!lines_.empty() && !text::trimBlanks(lines_.back()).empty()) lines_.emplace_back();
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(entry);
        return;
    }
    size_t lastFilled = begin;
    for (size_t i = begin + 1; i < end; ++i) {
        const Line line = classify(lines_[i]);
        if (line.kind == Line::kKey && text::equalNoCase(line.name, key)) {
            lines_[i] = std::string(line.name) + "=" + std::string(value);
            return;
        }
        if (!text::trimBlanks(lines_[i]).empty()) lastFilled = i;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastFilled + 1), entry);
}

std::string IniDocument::text() const {
    std::string out;
    for (const auto& line : lines_) out += line + "\r\n";
    return out;
}

bool IniDocument::save(const std::string& path) const {
    return writeFileAtomically(path, text());
}

bool replaceableFile(const std::string& path) {
    return readRegularFile(path).status != FileRead::Status::kUnreadable;
}

std::string readProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view defaultText, size_t maxChars) {
    std::string result =
        IniDocument::load(path).value(section, key).value_or(std::string(defaultText));
    if (result.size() > maxChars) result.resize(maxChars);
    return result;
}

bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    if (!replaceableFile(path)) return false;
    const std::optional<std::string> before = readWholeFile(path);
    IniDocument doc = IniDocument::load(path);
    doc.set(section, key, value);
    const std::string after = doc.text();
    // A write that changes nothing spares the disk its rename and fsync (the
    // loader writes back many keys on every start).
    if (before && *before == after) return true;
    return writeFileAtomically(path, after);
}

}  // namespace kora
