// The operator panel's control ids, menu commands and colours beyond the ones
// the core itself writes (core/panel_controls.h, core/main_window.h).
#pragma once

#include "core/panel_controls.h"
#include "core/panel_model.h"

namespace kora {

// Status panel.
enum StatusControl : int {
    kCtlMoreButton = 1013,
};

// Routing panel.
enum RoutingControl : int {
    kCtlTakeButton = 1003,
    kCtlUndoButton = 1004,
    kCtlVirtualTableButton = 1006,
    kCtlEnableButton = 1009,
    kCtlLockBar = 1010,
    kCtlSourceLabel = 1011,
    kCtlDestLabel = 1012,
    kCtlSourceHoldButton = 1014,
    kCtlVirtualBar = 1015,
    kCtlLockButton = 1016,
    kCtlUndoField = 1017,
    kCtlParkButton = 1018,
    kCtlCurrentTally = 1019,
    kCtlStatusButton = 1020,
};

// Menu commands the panel and its window handle.
enum PanelCommand : int {
    kCmdAbout = 904,
    kCmdViewConfig = 40029,
    kCmdHelp = 40030,
    kCmdEnableOptionAlt = 40043,
    kCmdRoutingPanel = 40053,
    kCmdVirtualRoutes = 40054,
    kCmdSmallScreen = 40055,
    kCmdEnableOption = 40057,
    kCmdSourceHoldOption = 40060,
    kCmdParkOption = 40068,
};

namespace colours {
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kDarkRed{128, 0, 0};
inline constexpr Rgb kGreen{0, 128, 0};
inline constexpr Rgb kYellow{255, 255, 0};
}  // namespace colours

}  // namespace kora
