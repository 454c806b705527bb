// Command texts as NEXUS sends them, cut into fields by the tokenizer: every
// field read is at most 254 characters with the number its text starts with,
// the fields the text does not supply keep what they held, and the fields
// written back as a command (quoted where they must be) read the same.
#include <cstdlib>
#include <string>

#include "common/decimal.h"
#include "core/commands.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

namespace {

// What no text can give a field: one character longer than a field holds.
const std::string kUntouched(CommandField::kMaxText + 1, 'u');

CommandFields untouchedFields() {
    CommandFields fields;
    for (CommandField& f : fields) f = {kUntouched, -7};
    return fields;
}

// A field as a command carries it: bare when it can be, else in quotes.
std::string quoted(const std::string& text) {
    const bool bare = !text.empty() && text.front() != '\'' && text.find(' ') == std::string::npos;
    return bare ? text : "'" + text + "'";
}

FUZZ_CHECK int checkFields(const CommandFields& fields, int maxFields) {
    int read = 0;
    for (int k = 0; k < 6; ++k) {
        const CommandField& f = fields[static_cast<size_t>(k)];
        if (f.text == kUntouched) {
            if (f.value != -7) std::abort();
            continue;
        }
        // Fields are read in order, and no more than asked for.
        if (k != read || k >= maxFields) std::abort();
        ++read;
        if (f.text.size() > CommandField::kMaxText || f.value != leadingDecimal(f.text))
            std::abort();
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int maxFields = 1 + in.byte() % 6;
    const std::string text = in.take(in.size());  // up to its first NUL, as a C text
    const CommandFields fields = tokenize(text.c_str(), maxFields, untouchedFields());
    const int read = checkFields(fields, maxFields);

    std::string again = "RC ";
    for (int k = 0; k < read; ++k) again += quoted(fields[static_cast<size_t>(k)].text) + " ";
    const CommandFields reread = tokenize(again.c_str(), maxFields, untouchedFields());
    for (int k = 0; k < 6; ++k)
        if (reread[static_cast<size_t>(k)].text != fields[static_cast<size_t>(k)].text)
            std::abort();
    return 0;
}
