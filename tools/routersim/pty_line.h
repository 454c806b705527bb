// The router's end of the serial line: the master side of a pseudo-terminal
// in raw mode. The driver opens the slave side (directly or via a symlink
// placed where it looks for its COM ports).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/routersim/line.h"

namespace routersim {

class PtyLine final : public Line {
  public:
    // link: symlink to place at the slave (empty: none).
    explicit PtyLine(std::string link) : wantedLink_(std::move(link)) {}
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    bool open(std::string& error) override;
    std::string name() const override { return slavePath_; }

    int fd() const override { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // Closed once no one has the slave open.
    ReadResult readAvailable(std::vector<std::uint8_t>& into) override;
    // -1 when no one has the slave open.
    long writeSome(std::span<const std::uint8_t> bytes) override;
    // True once someone has opened the slave again.
    bool reopened() override;

  private:
    // Points `path` at the slave; only an old symlink there is replaced.
    bool placeLink(const std::string& path, std::string& error);

    std::string wantedLink_;
    int master_ = -1;
    std::string slavePath_;
    std::string link_;
};

}  // namespace routersim
