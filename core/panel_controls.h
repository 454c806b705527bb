// The operator panel's control ids: the fields, lists and port rows the
// driver writes by id.
#pragma once

namespace kora {

enum PanelControl : int {
    kCtlRevertiveCount = 1101,
    kCtlCommandCount = 1102,
    kCtlDriverField = 1007,
    kCtlClientField = 2001,
    kCtlKeyboardField = 1005,
    kCtlStateField = 1008,
    kCtlSourceList = 1001,
    kCtlDestList = 1002,
    kCtlPortStatus = 5000,    // + slot
    kCtlPortMin = 5100,       // + slot
    kCtlPortMax = 5200,       // + slot
    kCtlPortPollDest = 5300,  // + slot
    kCtlPortErrors = 5400,    // + slot
    kCtlPortCom = 5500,       // + slot
};

}  // namespace kora
