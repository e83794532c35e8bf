// The pictures have the sizes and formats their windows expect, and are pictures, not blanks.

#include "ui/widgets/artwork.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QSet>

using namespace zelk::widgets;

namespace {

int distinctColours(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

double meanLightness(const QImage& image, const QRect& area)
{
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += QColor(image.pixel(x, y)).lightnessF();
    return sum / (area.width() * area.height());
}

TEST(Artwork, modulesPictureIsTwentyFourBitAtItsNaturalSize)
{
    const QImage picture = artwork::modulesPicture();
    EXPECT_EQ(picture.size(), QSize(1011, 532));
    EXPECT_EQ(picture.format(), QImage::Format_RGB888);
    EXPECT_EQ(picture.depth(), 24);
    EXPECT_GT(distinctColours(picture), 200);
}

TEST(Artwork, modulesPictureStaysLightWhereTheResultsAreWritten)
{
    // The address tool writes its results in black from about (648, 16) of the picture, and the
    // lamps' caption at (46, 434); both must read on the picture.
    const QImage picture = artwork::modulesPicture();
    EXPECT_GT(meanLightness(picture, QRect(648, 16, 240, 340)), 0.8);
    EXPECT_GT(meanLightness(picture, QRect(40, 430, 80, 50)), 0.75);
    // The modules themselves are dark: the middle of the group is far from the ground.
    EXPECT_LT(meanLightness(picture, QRect(220, 200, 300, 180)), 0.45);
}

TEST(Artwork, decorationIsTransparentAroundItsContent)
{
    const QImage decoration = artwork::monitorDecoration();
    EXPECT_EQ(decoration.size(), QSize(256, 146));
    EXPECT_TRUE(decoration.hasAlphaChannel());
    EXPECT_EQ(qAlpha(decoration.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(decoration.pixel(255, 145)), 0);
    EXPECT_GT(distinctColours(decoration), 20);
}

TEST(Artwork, knobIsRoundWithAnOpaqueFace)
{
    const QImage knob = artwork::selectorKnob(120);
    EXPECT_EQ(knob.size(), QSize(120, 120));
    EXPECT_EQ(qAlpha(knob.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(knob.pixel(60, 60)), 255);
    EXPECT_EQ(qAlpha(knob.pixel(60, 110)), 255);
}

TEST(Artwork, iconsUseSixteenColoursAndATransparentBackground)
{
    const struct {
        const char* name;
        QImage icon;
    } rows[] = {{"monitor", artwork::monitorIcon()}, {"addressTool", artwork::addressToolIcon()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.icon.size(), QSize(64, 64));
        EXPECT_EQ(row.icon.format(), QImage::Format_Indexed8);
        EXPECT_LE(row.icon.colorCount(), 17);
        EXPECT_EQ(qAlpha(row.icon.pixel(0, 0)), 0);
        EXPECT_GE(distinctColours(row.icon), 6);
    }
    EXPECT_NE(artwork::monitorIcon(), artwork::addressToolIcon());
}

} // namespace
