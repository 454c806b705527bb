// Profile (INI) files, read and written the way the Windows profile calls do.
//
// Rules, one test each in the configuration tests:
//  1. A missing file, section or key gives the default text.
//  2. Section and key names match without regard to case.
//  3. Blanks (spaces, tabs) around section names, keys and values are trimmed.
//  4. A value enclosed in matching quotes ("..." or '...') loses them.
//  5. A line whose first non-blank character is ";" is a comment.
//  6. The first section of a name counts, and within it the first key of a name.
//  7. Lines may end in LF or CR LF when read; every line is written with CR LF.
//  8. Writing creates the file and, at its end, the section (after a blank line
//     when the file already has text).
//  9. Writing an existing key replaces its value in place, keeping the key's
//     spelling; a new key goes after the last non-blank line of its section.
// 10. Writing keeps every other line (comments, order, unknown keys) as it was.
// 11. Every write replaces the whole file atomically.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kora {

// A key of a profile and the section it stands in, as written.
struct IniKey {
    std::string section, key;
};

// One profile file held as its lines, so that a write keeps everything it does
// not touch. The sections and their keys are indexed once when the text is
// read and kept up to date by set(), so a lookup costs the same whatever the
// size of the file.
class IniDocument {
  public:
    // An empty document when the file is missing or unreadable.
    static IniDocument load(const std::string& path);
    // The document the bytes of a profile file make; path names the file
    // they were read from, if any (IniKeyRecorder goes by it).
    static IniDocument fromText(std::string_view bytes, std::string path = {});

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    bool hasSection(std::string_view section) const;
    void set(std::string_view section, std::string_view key, std::string_view value);
    // Every key line in file order, with its section ("" before the first).
    std::vector<IniKey> keys() const;

    // The file's bytes: every line ending in CR LF.
    std::string text() const;
    // Replaces the file, unless it already holds exactly text().
    bool save(const std::string& path) const;

  private:
    // One section: its header line, the line after its last non-blank line
    // (where a new key goes) and the first line of each key name, lower-cased.
    struct Section {
        size_t header = 0;
        size_t insertAt = 0;
        std::unordered_map<std::string, size_t> keys;
    };

    void indexLines();
    const Section* findSection(std::string_view section) const;
    void insertLine(size_t at, std::string line);
    void noteAsked(std::string_view section, std::string_view key) const;

    std::string path_;  // the file it was loaded from

    std::vector<std::string> lines_;
    // Every section in file order; the first of each name, lower-cased.
    std::vector<Section> sections_;
    std::unordered_map<std::string, size_t> firstSection_;
};

// While one lives, every key asked of or written to a document loaded from
// `path` is noted: how a caller learns which keys a loader knows, from the
// loader itself. One at a time, on the thread that loads.
class IniKeyRecorder {
  public:
    explicit IniKeyRecorder(std::string path);
    ~IniKeyRecorder();
    IniKeyRecorder(const IniKeyRecorder&) = delete;
    IniKeyRecorder& operator=(const IniKeyRecorder&) = delete;

    // By name(), as first asked: names match without regard to case.
    const std::map<std::string, IniKey>& keys() const { return keys_; }
    // "section/key" in lower case.
    static std::string name(std::string_view section, std::string_view key);

  private:
    friend class IniDocument;
    std::string path_;
    std::map<std::string, IniKey> keys_;
};

// True when path can be replaced without losing anything: it is readable or
// does not exist. A file that exists but cannot be read is never overwritten.
bool replaceableFile(const std::string& path);

// Reads one key from the file at path (a full path). The result is cut to
// maxChars characters.
std::string readProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view defaultText,
                              size_t maxChars = 511);

// Writes one key into the file at path (a full path). False when the file
// could not be replaced.
bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace kora
