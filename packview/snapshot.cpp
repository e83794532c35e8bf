// packview_snapshot: renders the monitor's window into a PNG file, for machines without a display
// and for documentation. Not part of the monitor itself.
//
//   packview_snapshot OUTPUT.png [--port COM1] [--unit N] [--after SECONDS] [--report]
//
// Without --unit the window is drawn as it starts. With --unit the selector is turned to that
// unit on the port (as the knob would be), the window runs for SECONDS (default 10), and is then
// drawn; --report also presses "Detailed raport" and waits for the report (about 40 s).

#include "packview/unit1.h"
#include "ui/gui/error_presenter.h"
#include "platform/serial_device.h"
#include "protocol/commands.h"
#include "ui/widgets/rotary_selector.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kReportWaitMs = 90'000;

// Runs the event loop for ms milliseconds.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setApplicationName(QStringLiteral("ZELK1.0 communicator"));
    QApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders the monitor's window into a PNG file."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The PNG file to write."));
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to open (default COM1)."), QStringLiteral("name"),
                      QStringLiteral("COM1")});
    parser.addOption({QStringLiteral("unit"), QStringLiteral("Unit to turn the selector to (default: stay at OFF)."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("after"), QStringLiteral("Seconds to run before drawing (default 10)."),
                      QStringLiteral("seconds"), QStringLiteral("10")});
    parser.addOption({QStringLiteral("report"), QStringLiteral("Ask for the detailed report and wait for it.")});
    parser.process(application);
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);
    const QString output = parser.positionalArguments().front();
    bool unitOk = false;
    bool afterOk = false;
    const int unit = parser.value(QStringLiteral("unit")).toInt(&unitOk);
    const double after = parser.value(QStringLiteral("after")).toDouble(&afterOk);
    if (!unitOk || unit < 0 || unit > zelk::protocol::kLastPolledUnit || !afterOk || after < 0) {
        std::fprintf(stderr, "packview_snapshot: --unit takes 0 to 16 and --after a number of seconds\n");
        return 2;
    }

    zelk::packview::TForm1 form(zelk::platform::makeSystemSerialDevice());
    form.show();
    if (unit > 0) {
        form.ComboBox1->setCurrentText(parser.value(QStringLiteral("port")));
        form.pokretlo->setIndex(unit);
        form.pokretloChange();
        if (form.pokretlo->index() == 0) {
            std::fprintf(stderr, "packview_snapshot: %s did not open\n", qPrintable(form.ComboBox1->currentText()));
            return 1;
        }
        if (parser.isSet(QStringLiteral("report")))
            form.ToggleBox1->setChecked(true);
        runFor(static_cast<int>(after * 1000));
        QElapsedTimer waited;
        waited.start();
        while (parser.isSet(QStringLiteral("report")) && !form.Button2->isEnabled() && waited.elapsed() < kReportWaitMs)
            runFor(200);
    } else {
        runFor(200);
    }
    if (form.errors().isShowing())
        std::fprintf(stderr, "packview_snapshot: the window shows an error: %s\n", qPrintable(form.errors().firstMessage()));
    if (!form.grab().save(output)) {
        std::fprintf(stderr, "packview_snapshot: cannot write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s\n", qPrintable(output));
    return 0;
}
