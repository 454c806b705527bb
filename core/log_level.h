// How much a line matters, in syslog's ranks (journalctl -p takes them).
#pragma once

namespace kora {

enum class LogLevel : int { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

}  // namespace kora
