/*
 * Builds a pixel-sized font, testing style bit by bit: 3 is bold and italic, 0 is neither.
 */
#include "ui/gui/fonts.h"

#include <QStringList>

namespace zelk::gui {

QFont arialFont(int pixelHeight, int style, const QString& family)
{
    QFont font;
    font.setFamilies({family, QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    font.setPixelSize(pixelHeight);
    font.setBold((style & Bold) != 0);
    font.setItalic((style & Italic) != 0);
    return font;
}

} // namespace zelk::gui
