// Profile files of any content: read, looked up, changed and written back.
#include "config/ini_file.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratchPath("ini");
    fuzz::writeFile(path, data, size);
    IniDocument doc = IniDocument::load(path);
    for (const char* section : {"VXR", "Database", "Com_1", "Dialog", ""})
        for (const char* key : {"Protocol", "DatabaseSize_0", "Speed", ""})
            (void)doc.value(section, key);
    doc.set("VXR", "DebugMode", "1");
    doc.set("New Section", "Key", "value");
    (void)doc.text();
    (void)readProfileString(path, "Com_1", "Protocol", "NONE");
    return 0;
}
