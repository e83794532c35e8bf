// Not a test: the monitor's window left polling for a long time, for scripts/soak.sh. It builds the
// real window offscreen on the system's serial ports, turns the knob to a unit, and presses
// "Detailed raport" again whenever the window has released it and the silent sweep is over, so a
// report is written about every 50 s; each report is also saved to a file. Every minute it prints
// the resident memory, the processor time that minute took and the reports so far.
//
//   soak_monitor --port COM1 [--unit 1] [--minutes 10] [--save FILE]
//
// Exit status 0 when every minute saw polling and at least one report was written.

#include "packview/unit1.h"
#include "ui/gui/error_presenter.h"
#include "platform/serial_device.h"
#include "ui/widgets/rotary_selector.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QPushButton>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// The poll step in which the report is written; pressing the toggle during it asks for another.
constexpr std::int32_t kReportStep = 7;
constexpr int kMinuteMs = 60'000;

double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double processorSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Progress {
    int minute = 0;
    int ticks = 0;
    int ticksLastMinute = 0;
    int reports = 0;
    int saved = 0;
    bool everyMinutePolled = true;
    double cpuAtMinuteStart = 0.0;
};

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setApplicationName(QStringLiteral("ZELK1.0 communicator"));
    QApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Leaves the monitor polling and prints its resource use."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to open (default COM1)."), QStringLiteral("name"),
                      QStringLiteral("COM1")});
    parser.addOption({QStringLiteral("unit"), QStringLiteral("Unit to show (default 1)."), QStringLiteral("n"),
                      QStringLiteral("1")});
    parser.addOption({QStringLiteral("minutes"), QStringLiteral("How long to run (default 10)."),
                      QStringLiteral("minutes"), QStringLiteral("10")});
    parser.addOption({QStringLiteral("save"), QStringLiteral("File every report is saved to (default: a file in the "
                                                             "temporary folder)."),
                      QStringLiteral("file"), QDir::temp().filePath(QStringLiteral("zelk-soak-raport.txt"))});
    parser.process(application);
    bool unitOk = false;
    bool minutesOk = false;
    const int unit = parser.value(QStringLiteral("unit")).toInt(&unitOk);
    const int minutes = parser.value(QStringLiteral("minutes")).toInt(&minutesOk);
    if (!unitOk || unit < 1 || unit > 16 || !minutesOk || minutes < 1) {
        std::fprintf(stderr, "soak_monitor: --unit takes 1 to 16 and --minutes a whole number from 1\n");
        return 2;
    }
    const QString saveFile = parser.value(QStringLiteral("save"));

    zelk::packview::TForm1 form(zelk::platform::makeSystemSerialDevice());
    form.SaveDialog1 = [&saveFile] { return std::optional<QString>(saveFile); };
    form.show();
    form.ComboBox1->setCurrentText(parser.value(QStringLiteral("port")));
    form.pokretlo->setIndex(unit);
    form.pokretloChange();
    if (form.pokretlo->index() == 0) {
        std::fprintf(stderr, "soak_monitor: %s did not open\n", qPrintable(form.ComboBox1->currentText()));
        return 1;
    }

    Progress progress;
    const double startMiB = residentMiB();
    progress.cpuAtMinuteStart = processorSeconds();
    std::printf("start: resident %.2f MiB, port %s, unit %d, %d minutes\n", startMiB,
                qPrintable(form.ComboBox1->currentText()), unit, minutes);
    std::fflush(stdout);

    // Runs after the window's own tick handler, which was connected first.
    QObject::connect(form.Timer1, &QTimer::timeout, [&] {
        ++progress.ticks;
        if (form.Button2->isEnabled() && !form.ToggleBox1->isChecked() && progress.saved < progress.reports) {
            form.Button2->click();
            ++progress.saved;
        }
        if (!form.ToggleBox1->isChecked() && form.poll().CO_ROBIC != kReportStep)
            form.ToggleBox1->click();
    });
    // The window releases the toggle when it has written the report.
    QObject::connect(form.ToggleBox1, &QPushButton::toggled, [&](bool down) {
        if (!down)
            ++progress.reports;
    });

    double firstMinuteMiB = 0.0;
    QTimer minute;
    QObject::connect(&minute, &QTimer::timeout, [&] {
        ++progress.minute;
        const double cpu = processorSeconds();
        const double used = cpu - progress.cpuAtMinuteStart;
        progress.cpuAtMinuteStart = cpu;
        const int ticks = progress.ticks - progress.ticksLastMinute;
        progress.ticksLastMinute = progress.ticks;
        progress.everyMinutePolled = progress.everyMinutePolled && ticks > 0;
        const double mib = residentMiB();
        if (progress.minute == 1)
            firstMinuteMiB = mib;
        std::printf("minute %2d: resident %.2f MiB, processor %.3f s (%.2f %% of one core), %d ticks, "
                    "%d reports, %d saved%s\n",
                    progress.minute, mib, used, used / 60.0 * 100.0, ticks, progress.reports, progress.saved,
                    form.errors().isShowing() ? " (an error box is open)" : "");
        std::fflush(stdout);
        if (progress.minute >= minutes)
            application.quit();
    });
    minute.start(kMinuteMs);
    application.exec();

    const double endMiB = residentMiB();
    std::printf("end: resident %.2f MiB; growth %+.2f MiB from the start, %+.2f MiB from minute 1; "
                "%d reports written, %d saved; %d ticks\n",
                endMiB, endMiB - startMiB, endMiB - firstMinuteMiB, progress.reports, progress.saved, progress.ticks);
    if (form.errors().isShowing())
        std::printf("error box: %s (and %d more)\n", qPrintable(form.errors().firstMessage()),
                    form.errors().moreCount());
    return progress.everyMinutePolled && progress.reports > 0 ? 0 : 1;
}
