// Writes the two programs' icons as PNG files for the desktop's icon theme, drawn by the same
// code as the windows' own icons. Run at build time (offscreen).
// Usage: zelk_render_icons OUTPUT-DIR SIZE...   writes OUTPUT-DIR/SIZE/{packview,packaddr}.png

#include "ui/widgets/artwork.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

namespace {

// The icons are drawn at 64 pixels in the 16 classic colours. Whole multiples keep their crisp
// pixels; other sizes are resampled smoothly.
QImage atSize(const QImage& icon, int size)
{
    const QImage argb = icon.convertToFormat(QImage::Format_ARGB32);
    if (size == argb.width())
        return argb;
    const bool wholeMultiple = size > argb.width() && size % argb.width() == 0;
    return argb.scaled(size, size, Qt::KeepAspectRatio,
                       wholeMultiple ? Qt::FastTransformation : Qt::SmoothTransformation);
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: zelk_render_icons OUTPUT-DIR SIZE...\n");
        return 2;
    }
    const struct {
        const char* name;
        QImage icon;
    } icons[] = {
        {"packview", zelk::widgets::artwork::monitorIcon()},
        {"packaddr", zelk::widgets::artwork::addressToolIcon()},
    };
    for (const QString& sizeText : arguments.mid(2)) {
        bool ok = false;
        const int size = sizeText.toInt(&ok);
        if (!ok || size < 16 || size > 1024) {
            std::fprintf(stderr, "zelk_render_icons: bad size '%s'\n", qPrintable(sizeText));
            return 2;
        }
        const QString folder = arguments.at(1) + QLatin1Char('/') + sizeText;
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "zelk_render_icons: cannot create %s\n", qPrintable(folder));
            return 1;
        }
        for (const auto& [name, icon] : icons) {
            const QString file = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
            if (!atSize(icon, size).save(file, "PNG")) {
                std::fprintf(stderr, "zelk_render_icons: cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
    }
    return 0;
}
