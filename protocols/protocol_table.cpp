/*
 * Builds once, on first call, a table indexed by protocol id that holds only the Tvhrcp and Probel
 * entries.
 */
#include "protocols/protocol.h"

#include <initializer_list>

namespace kora {

const ProtocolTable& builtinProtocols() {
    static const ProtocolTable table = [] {
        ProtocolTable rows{};
        for (const ProtocolEntry* row : {&kTvhrcpProtocol, &kProbelProtocol}) rows[row->id] = row;
        return rows;
    }();
    return table;
}

}  // namespace kora
