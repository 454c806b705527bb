// The main window's menu commands the core handles; the panel adds its own.
#pragma once

namespace kora {

enum MenuCommand : int {
    kCmdExit = 901,
    kCmdLock = 902,
    kCmdDestBox = 905,
    kCmdSourceBox = 906,
    kCmdTake = 907,
    kCmdKeyboard = 908,
    kCmdUndo = 40062,
    kCmdPark = 40064,
    kCmdClearErrors = 40028,
    kCmdForceTxRx = 40031,
    kCmdSetRxOnly = 40032,
    kCmdSetTxRx = 40033,
};

}  // namespace kora
