// The window messages exchanged by the driver, NEXUS, the partner programs
// and the driver's own window, each number with its one name.
#pragma once

#include <cstdint>

namespace kora {

enum MessageNumber : uint32_t {
    // The window system's own.
    kWmNull = 0,  // does nothing; a send of it asks only whether the window answers
    kWmClose = 16,
    kWmQueryEndSession = 17,
    kMsgCommNotify = 68,  // WM_COMMNOTIFY from the serial library
    kMsgCopyData = 74,    // WM_COPYDATA
    kWmCommand = 273,
    kWmTimer = 275,

    // Finding and registering with NEXUS.
    kMsgFindNexusFallback = 2031,  // broadcast when 49153 found no NEXUS
    kMsgNexusHere = 2032,
    kMsgFindNexus = 49153,
    kMsgDepotCheck = 49552,
    kMsgWorkstation = 2119,
    kMsgRegister = 2193,
    kMsgClosing = 2186,
    kMsgClose = 2175,

    // Text messages and requests from NEXUS.
    kMsgInterfaceCall = 2074,
    kMsgNetworkStatus = 2120,
    kMsgDriverText = 2121,
    kMsgNexusText = 2123,
    kMsgNameQuery = 2164,
    kMsgSourceFilter = 2174,
    kMsgRevertivesBySource = 2177,
    kMsgClientCommand = 2189,
    kMsgQueuedText = 2334,
    kMsgNexusPassThrough = 49244,

    // Revertives and redundancy state reports to NEXUS.
    kMsgPollReply = 2187,
    kMsgBatchReply = 2188,
    kMsgStateReport = 2215,

    // Redundancy between two drivers.
    kMsgMayGoRxOnly = 2179,
    kMsgGoTxRx = 2180,
    kMsgHealthy = 2181,
    kMsgGoRxOnly = 2190,
    kMsgReadState = 2732,
    kMsgSetState = 2733,

    // The external driver.
    kMsgDriverRegister = 2734,
    kMsgDriverRegisterAlt = 49155,
    kMsgDriverDeregister = 2735,
    kMsgDriverTally = 2736,
    kMsgTallyQuery = 2737,
    kMsgExternalRoute = 2738,
    kMsgDriverAccepted = 2739,
    kMsgExternalCommand = 2740,
    kMsgTallyAnswer = 2741,
    kMsgPartnerTally = 2742,
    kMsgDriverTallyQuiet = 2745,

    // The external client.
    kMsgClientAccepted = 2042,
    kMsgClientRegister = 2774,
    kMsgClientRegisterWm = 49164,
    kMsgClientRegisterDll = 49264,
    kMsgClientDeregister = 2775,
    kMsgClientDeregisterAlt = 49165,
    kMsgClientRoute = 2776,
    kMsgCommandText = 2777,
    kMsgTallyText = 2778,
    kMsgCopyDataReply = 2984,
};

}  // namespace kora
