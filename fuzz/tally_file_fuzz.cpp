// Index and lock files of any content, decoded into a device of any size and
// encoded again.
#include "config/tally_files.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    DeviceState st;
    st.sourceCount = 1 + in.byte() * 16;
    st.destCount = 1 + in.byte() * 16;
    st.settings.firstVirtual = in.byte() & 1 ? st.destCount / 2 + 1 : 0;
    const std::string bytes = in.take(in.size());
    decodeIndexFile(bytes, st);
    decodeLockFile(bytes, st);
    (void)encodeIndexFile(st);
    (void)encodeLockFile(st);
    return 0;
}
