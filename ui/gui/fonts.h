#pragma once
// The windows' fonts. Both windows ask for Arial; where it is missing (Linux), fontconfig gives
// Liberation Sans, which has Arial's metrics, so texts keep the widths the layouts were made for.

#include <QFont>
#include <QString>

namespace zelk::gui {

enum FontStyle { Plain = 0, Bold = 1, Italic = 2 };

// A font of the given family (then Arial, then Liberation Sans) at a character height in pixels.
QFont arialFont(int pixelHeight, int style, const QString& family = QStringLiteral("Arial"));

} // namespace zelk::gui
