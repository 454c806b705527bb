// The source and destination names NEXUS gives the drivers' panels, read from
// a text file: "<device> <kind> <number> <name>" per line, kind 0 source and
// 1 destination; the name is the rest of the line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kora::nexus {

class NameTable {
  public:
    // Reads the file; false when it cannot be opened. Lines that do not parse
    // are skipped and described in *problems.
    bool load(const std::string& path, std::vector<std::string>* problems);
    // Takes one line; false when it does not parse (a blank or # line parses).
    bool addLine(const std::string& line);

    std::optional<std::string> find(int device, int kind, int number) const;

  private:
    std::map<std::tuple<int, int, int>, std::string> names_;
};

}  // namespace kora::nexus
