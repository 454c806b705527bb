/*
 * Holds a profile file as its list of lines so that values can be read and written without
 * disturbing any other text. Each line is sorted by classify() into a section header, a key line
 * or another line. indexLines() records where each section's header sits, where a new key would
 * go, and the line of each key name. set() and insertLine() keep that index correct as lines
 * change. readProfileString and writeProfileString load the whole file again on every call, and
 * every lookup or write is reported to the IniKeyRecorder that is live for the same path.
 */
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

// Blank lines and ';' lines are kOther. A header without ']' takes the rest of the line as its
// name, and text after ']' is ignored, so "[ Main ] x" names "Main". A line such as "=5", with an
// empty key, is also kOther.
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

// Quotes are removed only when the value has at least two characters and its first and last
// characters are the same quote. A lone `"` or a value like `'a"` is kept as it is.
std::string_view withoutQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// One CR before each LF is dropped. A final LF adds no empty line, so "a\r\nb\n" gives {"a","b"},
// while "a\n\n" gives {"a",""}.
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

// The recorder that notes the keys asked now, if any.
IniKeyRecorder* activeRecorder = nullptr;

}  // namespace

IniKeyRecorder::IniKeyRecorder(std::string path) : path_(std::move(path)) {
    activeRecorder = this;
}

IniKeyRecorder::~IniKeyRecorder() {
    // An older recorder that is destroyed after a newer one was built leaves the newer one active.
    if (activeRecorder == this) activeRecorder = nullptr;
}

std::string IniKeyRecorder::name(std::string_view section, std::string_view key) {
    return text::lower(std::string(section) + "/" + std::string(key));
}

// The path must match exactly as a string. emplace keeps the spelling used the first time a key is
// asked for.
void IniDocument::noteAsked(std::string_view section, std::string_view key) const {
    if (activeRecorder != nullptr && activeRecorder->path_ == path_)
        activeRecorder->keys_.emplace(IniKeyRecorder::name(section, key),
                                      IniKey{std::string(section), std::string(key)});
}

IniDocument IniDocument::load(const std::string& path) {
    return fromText(readWholeFile(path).value_or(""), path);
}

IniDocument IniDocument::fromText(std::string_view bytes, std::string path) {
    IniDocument doc;
    doc.path_ = std::move(path);
    doc.lines_ = splitLines(bytes);
    doc.indexLines();
    return doc;
}

// Rule 6: the first section of a name counts, and within it the first key.
void IniDocument::indexLines() {
    sections_.clear();
    firstSection_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line line = classify(lines_[i]);
        if (line.kind == Line::kSection) {
            // A repeated section name still gets its own Section, so its lines stay tracked, but
            // emplace keeps lookups pointed at the first one.
            firstSection_.emplace(text::lower(line.name), sections_.size());
            sections_.push_back({i, i + 1, {}});
            continue;
        }
        // Keys that come before any header are never returned by value(), although keys() lists
        // them under "".
        if (sections_.empty()) continue;  // lines before the first section
        Section& current = sections_.back();
        if (line.kind == Line::kKey) current.keys.emplace(text::lower(line.name), i);
        // insertAt moves past every non-blank line, comments included. With the header at 0, a key
        // at 1 and a blank at 2, insertAt is 2, so a new key goes before the trailing blank lines.
        if (!text::trimBlanks(lines_[i]).empty()) current.insertAt = i + 1;
    }
}

const IniDocument::Section* IniDocument::findSection(std::string_view section) const {
    const auto found = firstSection_.find(text::lower(section));
    return found == firstSection_.end() ? nullptr : &sections_[found->second];
}

// Every line number from `at` on moves down by one.
void IniDocument::insertLine(size_t at, std::string line) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    const auto shift = [at](size_t& n) {
        // The test is >= so that a following header, or this section's own insertAt, sitting at
        // the insertion point moves down as well.
        if (n >= at) ++n;
    };
    for (Section& s : sections_) {
        shift(s.header);
        shift(s.insertAt);
        for (auto& [name, n] : s.keys) shift(n);
    }
}

bool IniDocument::hasSection(std::string_view section) const {
    return findSection(section) != nullptr;
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
    noteAsked(section, key);
    const Section* s = findSection(section);
    if (!s) return std::nullopt;
    const auto found = s->keys.find(text::lower(key));
    if (found == s->keys.end()) return std::nullopt;
    return std::string(withoutQuotes(classify(lines_[found->second]).value));
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    noteAsked(section, key);
    const std::string entry = std::string(key) + "=" + std::string(value);
    const Section* found = findSection(section);
    if (!found) {
        // A blank line separates the new section from existing text.
        if (!lines_.empty() && !text::trimBlanks(lines_.back()).empty()) lines_.emplace_back();
        firstSection_.emplace(text::lower(section), sections_.size());
        // The indices are taken before the pushes: the header lands at size, the key at size+1,
        // and insertAt at size+2.
        sections_.push_back(
            {lines_.size(), lines_.size() + 2, {{text::lower(key), lines_.size() + 1}}});
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(entry);
        return;
    }
    // The const pointer from findSection is turned into a mutable reference by its offset in
    // sections_.
    Section& s = sections_[static_cast<size_t>(found - sections_.data())];
    const std::string name = text::lower(key);
    if (const auto existing = s.keys.find(name); existing != s.keys.end()) {
        std::string& line = lines_[existing->second];
        // The rewritten line has no leading blanks and no spaces around '='. "  Name = old"
        // becomes "Name=new".
        line = std::string(classify(line).name) + "=" + std::string(value);
        return;
    }
    const size_t at = s.insertAt;
    insertLine(at, entry);
    // The key is indexed after insertLine so that the shift does not move its own entry.
    s.keys.emplace(name, at);
}

std::vector<IniKey> IniDocument::keys() const {
    std::vector<IniKey> out;
    std::string section;
    for (const std::string& raw : lines_) {
        const Line line = classify(raw);
        if (line.kind == Line::kSection) section = line.name;
        if (line.kind == Line::kKey) out.push_back({section, std::string(line.name)});
    }
    return out;
}

std::string IniDocument::text() const {
    size_t size = 0;
    for (const auto& line : lines_) size += line.size() + 2;
    std::string out;
    out.reserve(size);
    for (const auto& line : lines_) out.append(line).append("\r\n");
    return out;
}

bool IniDocument::save(const std::string& path) const {
    return writeFileIfChanged(path, text());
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
    // Without this check an unreadable file would load as an empty document and be overwritten
    // with only this key.
    if (!replaceableFile(path)) return false;
    IniDocument doc = IniDocument::load(path);
    doc.set(section, key, value);
    // A write that changes nothing spares the disk its rename and fsync (the
    // loader writes back many keys on every start).
    return doc.save(path);
}

}  // namespace kora
