// The router's end of the serial line: the master side of a pseudo-terminal
// in raw mode. The driver opens the slave side (directly or via a symlink
// placed where it looks for its COM ports).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace routersim {

class PtyLine {
  public:
    PtyLine() = default;
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    bool open(std::string& error);
    // Points `path` at the slave; only an old symlink there is replaced.
    bool placeLink(const std::string& path, std::string& error);

    int fd() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    enum class ReadResult { Data, Nothing, Closed };
    // Appends what the line holds; Closed once no one has the slave open.
    ReadResult readAvailable(std::vector<std::uint8_t>& into);

    // Writes what the line takes now; -1 when no one has the slave open.
    long writeSome(std::span<const std::uint8_t> bytes);

    // After Closed: true once someone has opened the slave again.
    bool reopened() const;

  private:
    int master_ = -1;
    std::string slavePath_;
    std::string link_;
};

}  // namespace routersim
