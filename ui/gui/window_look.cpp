#include "ui/gui/window_look.h"

#include <QComboBox>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOptionComplex>
#include <QWidget>

namespace zelk::gui {
namespace {

constexpr int kPortCount = 99;
// From the frame's left edge to the names.
constexpr int kNameIndent = 2;

// The application's style with a wider name field in a closed combo box: the arrow keeps two
// thirds of the style's width at the right edge, and the field reaches from near the frame to it.
class WideNameStyle : public QProxyStyle {
public:
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override
    {
        const QRect styled = QProxyStyle::subControlRect(control, option, part, widget);
        if (control != CC_ComboBox || (part != SC_ComboBoxArrow && part != SC_ComboBoxEditField))
            return styled;
        const QRect arrow = QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget);
        const int arrowLeft = arrow.right() + 1 - arrow.width() * 2 / 3;
        if (part == SC_ComboBoxArrow)
            return QRect(arrowLeft, arrow.top(), arrow.right() + 1 - arrowLeft, arrow.height());
        return QRect(option->rect.left() + kNameIndent, styled.top(), arrowLeft - option->rect.left() - kNameIndent,
                     styled.height());
    }
};

} // namespace

void paintWindowBackground(QWidget* window)
{
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, kWindowColour);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

QStringList portNames()
{
    QStringList names;
    for (int port = 1; port <= kPortCount; ++port)
        names << QStringLiteral("COM%1").arg(port);
    return names;
}

void showPortNamesWhole(QComboBox* portList)
{
    auto* style = new WideNameStyle;
    style->setParent(portList); // a widget does not own the style it is given
    portList->setStyle(style);
}

void setTextColour(QWidget* control, const QColor& colour)
{
    QPalette palette = control->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(group, role, colour);
    control->setPalette(palette);
}

} // namespace zelk::gui
