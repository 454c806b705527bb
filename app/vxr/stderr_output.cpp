#include "app/vxr/stderr_output.h"

#include <cstdio>
#include <string>

namespace kora {

void StderrDebugSink::write(std::string_view line) {
    std::string record(line);
    record += '\n';
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

void HeadlessMessageBoxes::show(std::string_view caption, std::string_view text, BoxIcon) {
    std::string record = "[" + std::string(caption) + "] " + std::string(text) + "\n";
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kora
