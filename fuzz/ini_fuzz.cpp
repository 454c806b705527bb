// Profile texts of any content: read, looked up, changed and written back.
// A value set reads back as set, and the text written reads as the same
// document.
#include <cstdlib>

#include "config/ini_file.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IniDocument doc = IniDocument::fromText({reinterpret_cast<const char*>(data), size});
    for (const char* section : {"VXR", "Database", "Com_1", "Dialog", ""})
        for (const char* key : {"Protocol", "DatabaseSize_0", "Speed", ""})
            (void)doc.value(section, key);
    doc.set("VXR", "DebugMode", "1");
    doc.set("New Section", "Key", "value");
    if (doc.value("vxr", "debugmode") != "1" || doc.value("new section", "key") != "value")
        std::abort();
    const std::string text = doc.text();
    if (IniDocument::fromText(text).text() != text) std::abort();
    return 0;
}
