#include "ui/gui/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace zelk::gui {

namespace {

// The first of the wanted families that is installed under its own name. Naming a real family
// lets the font database answer from its list; an alias (Arial on Linux) costs a fontconfig
// substitution for every size and style the windows use, most of their start-up time.
QString installedFamily(const QStringList& wanted)
{
    static const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted)
        if (installed.contains(family))
            return family;
    return wanted.front();
}

} // namespace

QFont arialFont(int pixelHeight, int style, const QString& family)
{
    QFont font(installedFamily({family, QStringLiteral("Arial"), QStringLiteral("Liberation Sans")}));
    font.setPixelSize(pixelHeight);
    font.setBold((style & Bold) != 0);
    font.setItalic((style & Italic) != 0);
    return font;
}

} // namespace zelk::gui
