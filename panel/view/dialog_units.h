// Dialog units to pixels, as a dialog's font makes them: a horizontal unit is
// a quarter of the font's average character width, a vertical unit an eighth
// of its height.
#pragma once

#include <QFont>
#include <QRect>

namespace kora {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int x(int units) const { return (units * baseX_ + 2) / 4; }
    int y(int units) const { return (units * baseY_ + 4) / 8; }
    QRect rect(int x0, int y0, int w, int h) const { return {x(x0), y(y0), x(w), y(h)}; }
    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

  private:
    int baseX_ = 8;
    int baseY_ = 16;
};

}  // namespace kora
