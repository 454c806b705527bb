/*
 * Turns an Access text into a table of 0/1 flags indexed by workstation number. applyAccessText
 * clears the table, allows workstation 0, then either allows every entry on ALL or walks the
 * comma-separated items, sending each to allowRangeItem or to allowRange as a one-number range.
 * loadAccessList reads the text from the device profile, and applyAccessList uppercases and logs
 * it before building the table.
 */
#include "config/access_list.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/decimal.h"
#include "config/device_profile.h"
#include "config/text.h"

namespace kora {

using AccessTable = std::array<uint8_t, kMaxWorkstation + 1>;

// Only 1..999 can be listed; 1000 is reachable through ALL alone.
static void allowRange(int32_t first, int32_t last, AccessTable& table) {
    // Clamping keeps table writes in 1..999; e.g. "5-2000" allows 5..999, while a reversed range
    // such as "9-3" allows nothing because the loop never runs.
    for (int32_t w = std::max(first, 1); w <= std::min(last, 999); ++w)
        table[static_cast<size_t>(w)] = 1;
}

// "first-last": two decimal numbers joined directly by "-".
static void allowRangeItem(std::string_view item, AccessTable& table) {
    size_t used = 0;
    const int32_t first = leadingDecimal(item, used);
    // The character right after the first number must be '-'; the size check keeps item[used] in
    // bounds when the whole item is one number.
    if (used == 0 || used >= item.size() || item[used] != '-') return;
    size_t usedLast = 0;
    const int32_t last = leadingDecimal(item.substr(used + 1), usedLast);
    if (usedLast == 0) return;
    allowRange(first, last, table);
}

void applyAccessText(std::string_view accessText, AccessTable& table) {
    table.fill(0);
    // Workstation 0 stays allowed even when the list is empty or no item parses.
    table[0] = 1;
    // ALL wins anywhere in the text, so "1-5,ALL" allows every workstation, including 1000.
    if (text::contains(asciiUpper(accessText), "ALL")) {
        table.fill(1);
        return;
    }
    while (true) {
        const auto comma = accessText.find(',');
        // With no comma left, substr(0, npos) yields the rest of the text as the last item; empty
        // items such as those from ",," are skipped.
        const std::string_view item = accessText.substr(0, comma);
        if (!item.empty()) {
            // Any item holding "-" is parsed as a range; otherwise a single number n is allowed as
            // the range n..n, so "0" or "1500" allows nothing.
            if (text::contains(item, "-"))
                allowRangeItem(item, table);
            else
                allowRange(leadingDecimal(item), leadingDecimal(item), table);
        }
        if (comma == std::string_view::npos) break;
        accessText.remove_prefix(comma + 1);
    }
}

void loadAccessList(DeviceState& state, const Locations& locations, DebugLog& log) {
    const std::string file = profileFileName(state.deviceNumber);
    const std::string access = locations.profileRead(file, "Security", "Access", "ALL", 255);
    // Writing the default back only when the text is exactly "ALL" stores it in a profile that
    // lacked the key.
    if (access == "ALL") locations.profileWrite(file, "Security", "Access", "ALL");
    applyAccessList(state, access, log);
}

void applyAccessList(DeviceState& state, std::string_view access, DebugLog& log) {
    const std::string upper = asciiUpper(access);
    log.debug(upper);
    applyAccessText(upper, state.access);
}

}  // namespace kora
