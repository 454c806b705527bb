// vxr --check <device>: reads the machine-wide file and the device profile as
// a start would, without writing anything of the installation, and reports
// the files it would use, the sizes and every port slot with where it goes.
#pragma once

#include <cstdio>

namespace kora {

// Exit statuses. A configuration error is one a restart cannot mend; the
// unit names it in RestartPreventExitStatus=.
constexpr int kExitConfigError = 78;  // EX_CONFIG of sysexits.h

// The report goes to out, one line per problem ("error: ...", "warning: ...")
// to problems as well. 0 when a start would work (warnings allowed),
// kExitConfigError when it would fail or a slot is written wrongly.
int runConfigCheck(int device, std::FILE* out, std::FILE* problems);

}  // namespace kora
