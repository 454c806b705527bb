// The router's crosspoint table: for each level and destination, the source
// that is on it. Destinations are numbered from `firstDest` as the driver's
// port slot numbers them, sources from 1.
#pragma once

#include <vector>

namespace routersim {

class CrosspointTable {
  public:
    CrosspointTable(int firstDest, int dests, int sources, int levels, int initialSource);

    int firstDest() const { return firstDest_; }
    int lastDest() const { return firstDest_ + dests_ - 1; }
    int dests() const { return dests_; }
    int sources() const { return sources_; }
    int levels() const { return levels_; }

    bool hasDest(long dest) const { return dest >= firstDest_ && dest <= lastDest(); }
    bool hasSource(long source) const { return source >= 1 && source <= sources_; }
    bool hasLevel(int level) const { return level >= 0 && level < levels_; }

    // Callers check the ranges first.
    int source(int dest, int level) const;
    void connect(int dest, int source, int level);

  private:
    int firstDest_;
    int dests_;
    int sources_;
    int levels_;
    std::vector<int> cells_;  // level-major
};

}  // namespace routersim
