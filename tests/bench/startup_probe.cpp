// Start-up probe for scripts/bench-startup.sh, built three times: as the monitor's program
// (PROBE_MONITOR), as an empty Qt window of the same size, and as that window with one line of
// text (PROBE_TEXT), the least any window that shows text pays for the system's font machinery
// (fontconfig's set-up, a font file, glyphs). Each starts the way a program does,
// prints the wall-clock time in nanoseconds since the epoch at which its window has finished its
// first paint, then idles until it is killed, so the script can read its resident memory.

#ifdef PROBE_MONITOR
#include "packview/unit1.h"
#include "platform/serial_device.h"
#endif

#include <QApplication>
#include <QLabel>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

// Prints the time once, after the first paint of the watched window has run to its end.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // A zero timer runs after the whole window (children included) has been painted.
            QTimer::singleShot(0, [] {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                std::fflush(stdout);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication::setApplicationName(QStringLiteral("ZELK1.0 communicator"));
    QApplication application(argc, argv);
    FirstPaint probe;
#ifdef PROBE_MONITOR
    zelk::packview::TForm1 window(zelk::platform::makeSystemSerialDevice());
#else
    QWidget window;
    window.setWindowTitle(QStringLiteral("ZELK 1.0 COMMUNICATOR"));
    window.setFixedSize(889, 658);
#ifdef PROBE_TEXT
    QLabel text(QStringLiteral("ZELK 1.0 COMMUNICATOR"), &window);
    text.move(8, 8);
#endif
#endif
    window.installEventFilter(&probe);
    window.show();
    return application.exec();
}
