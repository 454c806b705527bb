/*
 * Tests the profile reader and writer and the atomic file helpers they write through, mostly on
 * files in a fresh TempDir. Table-driven cases fix the reading rules (names compared without case,
 * trimming, quote removal, first section and first key of a name win) and the writing rules (CR LF
 * output, where new sections and keys go, replacement in place). Further tests use inode numbers
 * to show that a write replaces the file only when its bytes change. They also show that failed
 * writes leave the directory as it was and that symbolic links stay links. IniDocument, IniKey and
 * IniKeyRecorder are tested through set, value, keys and the names they record.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "config/atomic_file.h"
#include "tests/config/test_support.h"

namespace kora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// One reading rule: the profile text to write, the section and key asked for, and the value
// readProfileString must return when its default is "DEF"; rule names the case in failure output.
struct ReadCase {
    const char* rule;
    const char* content;  // nullptr: no file at all
    const char* section;
    const char* key;
    const char* expected;
};
// gtest finds this overload by argument lookup and uses it to print a parameter; printing only the
// rule keeps failure messages short instead of dumping the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.rule;
}

class ProfileReadRules : public ::testing::TestWithParam<ReadCase> {};

// Each case gets its own directory, so a case without content really has no file; "DEF" as the
// default makes a fallback stand apart from any value a case writes.
TEST_P(ProfileReadRules, GivesTheExpectedValue) {
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.ini");
    if (c.content) writeFile(path, c.content);
    EXPECT_EQ(readProfileString(path, c.section, c.key, "DEF"), c.expected) << c.rule;
}

// Fields read as rule, file text, section, key, expected. Names match without case but values keep
// theirs. A quote pair is removed only when the first and last characters are the same quote at
// two different places, so "\"x'" and a lone "\"" come back as written. A second [S] is never
// searched, so k=2 there gives DEF.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileReadRules,
    ::testing::Values(
        ReadCase{"missing file gives default", nullptr, "S", "k", "DEF"},
        ReadCase{"missing section gives default", "[T]\nk=1\n", "S", "k", "DEF"},
        ReadCase{"missing key gives default", "[S]\nother=1\n", "S", "k", "DEF"},
        ReadCase{"key in another section is not seen", "[S]\n[T]\nk=1\n", "S", "k", "DEF"},
        ReadCase{"key before any section is not seen", "k=1\n[S]\n", "S", "k", "DEF"},
        ReadCase{"section name without case", "[vXr]\nk=1\n", "VXR", "k", "1"},
        ReadCase{"key name without case", "[S]\nSaveDelay=7\n", "S", "SAVEDELAY", "7"},
        ReadCase{"blanks around key and value trimmed", "[S]\n  k \t=  a b \t\n", "S", "k", "a b"},
        ReadCase{"blanks inside section brackets trimmed", "  [ S ]  \nk=1\n", "S", "k", "1"},
        ReadCase{"double quotes removed", "[S]\nk=\"a b\"\n", "S", "k", "a b"},
        ReadCase{"single quotes removed", "[S]\nk='x'\n", "S", "k", "x"},
        ReadCase{"unmatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "\"x'"},
        ReadCase{"lone quote kept", "[S]\nk=\"\n", "S", "k", "\""},
        ReadCase{"comment line ignored", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        ReadCase{"indented comment ignored", "[S]\n  ; k=1\n", "S", "k", "DEF"},
        ReadCase{"first section of a name counts", "[S]\na=1\n[S]\nk=2\n", "S", "k", "DEF"},
        ReadCase{"first key of a name counts", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        ReadCase{"value keeps later equals signs", "[S]\nk=a=b\n", "S", "k", "a=b"},
        ReadCase{"empty value is a value", "[S]\nk=\n", "S", "k", ""},
        ReadCase{"CR LF lines read", "[S]\r\nk=1\r\n", "S", "k", "1"},
        ReadCase{"last line without line end read", "[S]\nk=1", "S", "k", "1"}));

// The optional last argument caps the returned length: a 9-character value read with 8 gives its
// first 8 characters, and the cap also cuts the default, so "0123456789" with 3 gives "012".
TEST(ProfileRead, CutsTheValueToTheGivenLength) {
    TempDir dir;
    writeFile(dir.file("p.ini"), "[S]\nk=123456789\n");
    EXPECT_EQ(readProfileString(dir.file("p.ini"), "S", "k", "", 8), "12345678");
    EXPECT_EQ(readProfileString(dir.file("p.ini"), "S", "none", "0123456789", 3), "012");
}

// One writing rule: the file before the write (or none), the setting to write, and the exact bytes
// the file must hold afterwards.
struct WriteCase {
    const char* rule;
    const char* before;  // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.rule;
}

class ProfileWriteRules : public ::testing::TestWithParam<WriteCase> {};

// Each case checks that the write reports success, that the file holds exactly the expected bytes,
// and that reading the key back gives the written value, so writer and reader agree on every rule.
TEST_P(ProfileWriteRules, LeavesTheExpectedFile) {
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p.ini");
    if (c.before) writeFile(path, c.before);
    EXPECT_TRUE(writeProfileString(path, c.section, c.key, c.value)) << c.rule;
    EXPECT_EQ(readFile(path), c.after) << c.rule;
    EXPECT_EQ(readProfileString(path, c.section, c.key, "DEF"), c.value) << c.rule;
}

// Every expected file ends each line with CR LF, whatever the input used. A new section is
// appended after one blank line, and no second one is added if one is already there. A new key
// goes after the last non-blank line of its section, comments included. A replaced line becomes
// key=value with the file's spelling of the key and its blanks dropped.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileWriteRules,
    ::testing::Values(
        WriteCase{"creates the file", nullptr, "S", "k", "v", "[S]\r\nk=v\r\n"},
        WriteCase{"creates a missing section at the end after a blank line", "[A]\r\nx=1\r\n", "S",
                  "k", "v", "[A]\r\nx=1\r\n\r\n[S]\r\nk=v\r\n"},
        WriteCase{"no second blank line before a new section", "[A]\r\nx=1\r\n\r\n", "S", "k", "v",
                  "[A]\r\nx=1\r\n\r\n[S]\r\nk=v\r\n"},
        WriteCase{"replaces a value in place, keeping the key's spelling",
                  "[S]\r\na=1\r\n  SaveDelay = 5 \r\nb=2\r\n", "s", "savedelay", "10",
                  "[S]\r\na=1\r\nSaveDelay=10\r\nb=2\r\n"},
        WriteCase{"new key goes at the end of its section, before the blank line",
                  "[S]\r\na=1\r\n; note\r\n\r\n[T]\r\nb=2\r\n", "S", "k", "v",
                  "[S]\r\na=1\r\n; note\r\nk=v\r\n\r\n[T]\r\nb=2\r\n"},
        WriteCase{"keeps comments, order and unknown keys",
                  "; header\r\n[T]\r\nzz=9\r\n[S]\r\n;c\r\nunknown=u\r\nk=old\r\nlast=1\r\n", "S",
                  "k", "new",
                  "; header\r\n[T]\r\nzz=9\r\n[S]\r\n;c\r\nunknown=u\r\nk=new\r\nlast=1\r\n"},
        WriteCase{"a commented-out key is not replaced", "[S]\r\n;k=1\r\n", "S", "k", "2",
                  "[S]\r\n;k=1\r\nk=2\r\n"},
        WriteCase{"LF lines are written back with CR LF", "[S]\nk=1\nx=2\n", "S", "k", "3",
                  "[S]\r\nk=3\r\nx=2\r\n"},
        WriteCase{"a last line without line end gets one", "[S]\nk=1", "S", "j", "2",
                  "[S]\r\nk=1\r\nj=2\r\n"}));

// The write replaces the file, yet afterwards the directory holds only p.ini and the 0640 mode set
// by chmod is kept; masking st_mode with 0777 drops the file-type bits before comparing.
TEST(ProfileWrite, ReplacesTheFileAtomicallyLeavingNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("p.ini");
    writeFile(path, "[S]\r\nk=1\r\n");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(writeProfileString(path, "S", "k", "2"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.ini"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

// Only a write that changes the bytes replaces the file (a new inode).
TEST(ProfileWrite, LeavesTheFileAloneWhenNothingChanges) {
    TempDir dir;
    const std::string path = dir.file("p.ini");
    // stat fills st_ino with the inode number, and a file replaced by a new one gets a different
    // number, so comparing them tells a rewrite from an untouched file; EXPECT_EQ records a failed
    // stat without leaving the lambda.
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    writeFile(path, "[S]\r\nk=1\r\n");
    const auto first = inode();
    // Writing the value already there changes no bytes, so the inode must stay the same.
    ASSERT_TRUE(writeProfileString(path, "S", "k", "1"));
    EXPECT_EQ(inode(), first);
    // Section and key match without case, so "s"/"K" replaces k=1 in [S], and the file keeps the
    // spelling k.
    ASSERT_TRUE(writeProfileString(path, "s", "K", "2"));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(readFile(path), "[S]\r\nk=2\r\n");

    // LF-only lines are rewritten with CR LF even when the value stays.
    writeFile(path, "[S]\nk=2\n");
    ASSERT_TRUE(writeProfileString(path, "S", "k", "2"));
    EXPECT_EQ(readFile(path), "[S]\r\nk=2\r\n");
}

// Keys added to one section move every later line; the sections and keys
// after it are still found and replaced where they are.
TEST(IniDocument, SetsAfterInsertionsLandOnTheRightLines) {
    IniDocument doc = IniDocument::fromText(
        "; top\r\n[A]\r\na=1\r\n\r\n[B]\r\nb=1\r\n;end of B\r\n[a]\r\ndup=1\r\n");
    // The sets trace as follows: x goes after a=1, ahead of the blank line; b=1 becomes b=2; y
    // joins [B] after its comment, ahead of [a]; key "A" matches a=1 and rewrites it as a=4; [C]
    // is appended after a blank line; z lands after x and d after c. Each set finds the right line
    // after earlier insertions have moved the later lines.
    doc.set("A", "x", "new");
    doc.set("B", "b", "2");
    doc.set("b", "y", "3");
    doc.set("A", "A", "4");
    doc.set("C", "c", "5");
    doc.set("A", "z", "6");
    doc.set("c", "d", "7");
    EXPECT_EQ(doc.text(),
              "; top\r\n[A]\r\na=4\r\nx=new\r\nz=6\r\n\r\n[B]\r\nb=2\r\n;end of B\r\ny=3\r\n"
              "[a]\r\ndup=1\r\n\r\n[C]\r\nc=5\r\nd=7\r\n");
    EXPECT_FALSE(doc.value("A", "dup")) << "only the first section of a name counts";
    // Parsing the produced text again checks that the bytes themselves, not just the document's
    // state, carry each value; the tuples mix cases in section and key names on purpose.
    const IniDocument reread = IniDocument::fromText(doc.text());
    for (const auto& [section, key, value] :
         {std::tuple{"A", "x", "new"}, {"a", "Z", "6"}, {"B", "y", "3"}, {"C", "d", "7"}}) {
        EXPECT_EQ(doc.value(section, key), value) << section << "." << key;
        EXPECT_EQ(reread.value(section, key), value) << section << "." << key;
    }
}

// A file already holding the bytes is not replaced; one that differs in any
// way, a longer one with the same beginning included, is.
TEST(AtomicFile, WritesOnlyWhenTheBytesDiffer) {
    TempDir dir;
    const std::string path = dir.file("f");
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    ASSERT_TRUE(writeFileIfChanged(path, "abc"));
    const auto first = inode();
    ASSERT_TRUE(writeFileIfChanged(path, "abc"));
    EXPECT_EQ(inode(), first);
    // writeFile leaves a longer file that starts with the same three bytes; a matching beginning
    // must not count as equal, so the next write replaces it.
    writeFile(path, "abcd");
    const auto longer = inode();
    ASSERT_TRUE(writeFileIfChanged(path, "abc"));
    EXPECT_NE(inode(), longer);
    EXPECT_EQ(readFile(path), "abc");
}

// The write reports false, the existing file keeps its content, and nothing else, such as a
// temporary, appears beside it.
TEST(ProfileWrite, FailsWithoutHarmWhenTheDirectoryCannotBeWritten) {
    TempDir dir;
    writeFile(dir.file("plain"), "x");
    // The parent is a regular file: no file can be created below it, even as root.
    EXPECT_FALSE(writeProfileString(dir.file("plain/p.ini"), "S", "k", "v"));
    EXPECT_EQ(readFile(dir.file("plain")), "x");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

TEST(AtomicFile, KeepsTheOldFileWhenTheReplacementCannotBeRenamed) {
    TempDir dir;
    // A directory in the way of the rename: the write must fail and leave it.
    std::filesystem::create_directory(dir.file("target"));
    writeFile(dir.file("target/inside"), "keep");
    // A file cannot be renamed over a non-empty directory, so the write returns false; the
    // directory's content stays and no temporary is left in dir.
    EXPECT_FALSE(writeFileAtomically(dir.file("target"), "new"));
    EXPECT_EQ(readFile(dir.file("target/inside")), "keep");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

// A file reached through symbolic links is replaced where it lives: every
// link stays a link, and no temporary is left in either folder.
TEST(AtomicFile, WritesThroughSymbolicLinks) {
    namespace fs = std::filesystem;
    // links are made in the listed order. A target starting with '@' is made absolute under the
    // temp directory. file is where under dir the bytes must end up. existed says whether that
    // file holds "old" first, and the dangling case leaves it absent.
    struct Case {
        const char* kind;
        std::vector<std::pair<const char*, const char*>> links;  // name -> target, in order
        const char* file;                                        // where the bytes land
        bool existed;
    };
    const Case cases[] = {
        {"absolute", {{"p.ini", "@/real/p.ini"}}, "real/p.ini", true},
        {"relative", {{"p.ini", "real/p.ini"}}, "real/p.ini", true},
        {"chain", {{"p.ini", "hop.ini"}, {"hop.ini", "real/other.ini"}}, "real/other.ini", true},
        {"dangling", {{"p.ini", "real/new.ini"}}, "real/new.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        fs::create_directory(dir.file("real"));
        if (c.existed) writeFile(dir.file(c.file), "old");
        for (const auto& [name, target] : c.links) {
            // target + 1 skips the '@', so "@/real/p.ini" becomes dir.path() + "/real/p.ini".
            const std::string to = target[0] == '@' ? dir.path() + (target + 1) : target;
            fs::create_symlink(to, dir.file(name));
        }
        // why starts as a marker; a successful write must leave it untouched.
        std::string why = "untouched";
        ASSERT_TRUE(writeFileAtomically(dir.file("p.ini"), "new", &why));
        EXPECT_EQ(why, "untouched");
        EXPECT_EQ(readFile(dir.file(c.file)), "new");
        for (const auto& [name, target] : c.links)
            EXPECT_TRUE(fs::is_symlink(dir.file(name))) << name;
        // The first entry of real must carry the final file's name.
        EXPECT_EQ(fs::directory_iterator(dir.file("real"))->path().filename(),
                  fs::path(c.file).filename());
        // dir must hold each link plus the real folder, so the chain case counts p.ini, hop.ini
        // and real: three.
        EXPECT_EQ(dir.entries().size(), c.links.size() + 1);
    }
}

// why receives the system's error text, here for a missing parent folder. folderProblem gives the
// same texts for the folder a path would be written into and an empty string for dir itself. It
// must create nothing while probing.
TEST(AtomicFile, SaysWhyAWriteFailed) {
    TempDir dir;
    std::string why;
    EXPECT_FALSE(writeFileAtomically(dir.file("missing/p.ini"), "x", &why));
    EXPECT_EQ(why, "No such file or directory");
    EXPECT_EQ(folderProblem(dir.file("missing/p.ini")), "No such file or directory");
    writeFile(dir.file("plain"), "x");
    EXPECT_EQ(folderProblem(dir.file("plain/p.ini")), "Not a directory");
    EXPECT_EQ(folderProblem(dir.file("p.ini")), "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"}) << "the probe leaves nothing";
}

// Files named ".p.ini." plus a suffix count as p.ini's leftovers. They are removed both beside the
// link and beside the file it points to, and the return value counts them, here 2. The ".q.ini."
// file belongs to another name and stays.
TEST(AtomicFile, StaleTemporariesAreRemovedBesideTheLinkAndItsTarget) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_symlink("real/p.ini", dir.file("p.ini"));
    writeFile(dir.file(".p.ini.abc123"), "cut short");
    writeFile(dir.file("real/.p.ini.XyZ789"), "cut short");
    writeFile(dir.file("real/.q.ini.XyZ789"), "another file's");
    EXPECT_EQ(removeStaleTemporaries(dir.file("p.ini")), 2);
    EXPECT_FALSE(test::exists(dir.file(".p.ini.abc123")));
    EXPECT_FALSE(test::exists(dir.file("real/.p.ini.XyZ789")));
    EXPECT_TRUE(test::exists(dir.file("real/.q.ini.XyZ789")));
}

// The second argument caps the bytes read, 4096 of 10000 here; without it the whole file comes
// back, and a missing file gives an empty optional rather than an empty string.
TEST(AtomicFile, ReadsAtMostTheAskedNumberOfBytes) {
    TempDir dir;
    writeFile(dir.file("f"), std::string(10000, 'a'));
    EXPECT_EQ(readWholeFile(dir.file("f"), 4096)->size(), 4096u);
    EXPECT_EQ(readWholeFile(dir.file("f"))->size(), 10000u);
    EXPECT_FALSE(readWholeFile(dir.file("missing")).has_value());
}

// The keys of a file as written, each under its section; comments and
// lines without "=" are no keys.
TEST(IniDocumentKeys, ListsEveryKeyLineUnderItsSection) {
    // "lost" comes before any section, so its section is empty; "; Name=x" and "no key" are left
    // out; section and key names come back trimmed of blanks and in their written case, from LF
    // and CR LF lines alike.
    const IniDocument doc = IniDocument::fromText(
        "lost=1\n[VXR]\n; Name=x\nName = A\nno key\n"
        "[ Com_1 ]\r\nMaxDset=8\r\n");
    std::vector<std::string> seen;
    for (const IniKey& k : doc.keys()) seen.push_back(k.section + "/" + k.key);
    EXPECT_EQ(seen, (std::vector<std::string>{"/lost", "VXR/Name", "Com_1/MaxDset"}));
}

// A recorder notes what is asked of or written to its file, by name without
// case, and nothing of any other file.
TEST(IniKeyRecorder, NotesTheKeysAskedOfItsFileOnly) {
    // The recorder exists only inside the inner block. While it does, a read and a write on
    // mine.ini are noted and a read of other.ini is not. Each entry's name is section/key in lower
    // case, and the key is kept as asked, so "S","Asked" is noted as s/asked=Asked.
    TempDir dir;
    const std::string mine = dir.file("mine.ini"), other = dir.file("other.ini");
    writeFile(mine, "[S]\nk=1\n");
    std::vector<std::string> noted;
    {
        IniKeyRecorder recorder(mine);
        (void)readProfileString(mine, "S", "Asked", "x");
        (void)writeProfileString(mine, "T", "Written", "1");
        (void)readProfileString(other, "S", "Elsewhere", "x");
        for (const auto& [name, key] : recorder.keys()) noted.push_back(name + "=" + key.key);
    }
    EXPECT_EQ(noted, (std::vector<std::string>{"s/asked=Asked", "t/written=Written"}));
    (void)readProfileString(mine, "S", "After", "x");  // no recorder: nothing to note into
}

}  // namespace
}  // namespace kora
