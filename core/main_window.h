// The main window: every message the driver receives, its timers and its menu.
#pragma once

#include <cstdint>

#include "core/driver.h"
#include "core/menu_commands.h"
#include "core/nexus_link.h"

namespace kora {

constexpr uint32_t kSaveTimerPeriodMs = 60000;

// The window procedure. Texts and buffers come in data, never through lParam.
int64_t windowProc(Driver& d, uint32_t msg, uint64_t wParam, int64_t lParam,
                   const MessageData& data = {});

// A tick of one of the driver's timers.
void timerTick(Driver& d, int timerId);

// A menu command (also what the panel calls for its menu and buttons).
void menuCommand(Driver& d, int commandId);
void clearErrors(Driver& d);
// Keyboard "&Enable": keyboard routing on or off, its menu items and field,
// and the Keyboard option written back.
void toggleKeyboard(Driver& d);
// Panel start-up: the four options read from the profile stored inverted
// (Virtuals, Keyboard, EnableBtn, Park) are toggled once, each written back.
void applyPanelOptionToggles(Driver& d);

// Routes the host's posted messages and timer ticks to this driver.
void attachToHost(Driver& d);

}  // namespace kora
