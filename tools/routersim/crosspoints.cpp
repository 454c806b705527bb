/*
 * Keeps every crosspoint in one flat vector, level-major, at index level * dests + (dest -
 * firstDest). For example, with firstDest 1 and 8 destinations, destination 3 on level 1 is cell
 * 10.
 */
#include "tools/routersim/crosspoints.h"

#include <cstddef>

namespace routersim {

CrosspointTable::CrosspointTable(int firstDest, int dests, int sources, int levels,
                                 int initialSource)
    : firstDest_(firstDest),
      dests_(dests),
      sources_(sources),
      levels_(levels),
      cells_(static_cast<std::size_t>(dests) * static_cast<std::size_t>(levels), initialSource) {}

int CrosspointTable::source(int dest, int level) const {
    return cells_[static_cast<std::size_t>(level * dests_ + (dest - firstDest_))];
}

void CrosspointTable::connect(int dest, int source, int level) {
    cells_[static_cast<std::size_t>(level * dests_ + (dest - firstDest_))] = source;
}

}  // namespace routersim
