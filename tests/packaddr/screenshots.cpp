// Not a test: renders the address tool's window to PNG files for people to judge by eye, on a
// simulated bus in a private port directory, at real timing. Works without a display
// (QT_QPA_PLATFORM=offscreen). Usage: packaddr_screenshots <folder>
#include "packaddr/unit1.h"

#include "packsim/simulated_bus.h"
#include "platform/serial_device.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

namespace {

bool save(QWidget& window, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    const bool saved = window.grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.exists()) {
        std::fprintf(stderr, "%s: no such folder\n", argv[1]);
        return 2;
    }

    using namespace zelk;
    testing::PrivatePortDirectory directory;
    packsim::SimulatedBus bus({"COM1", {}, {}});
    bus.start();
    // One module for the single enumeration: the identity request reaches every module at once.
    bus.addModule(packsim::fixedModule(0x0123, 0));

    packaddr::TForm1 form(platform::makeSystemSerialDevice());
    form.show();
    QTest::qWait(50);
    bool ok = save(form, folder, "packaddr.png");

    form.ComboBox2->setCurrentIndex(4);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QTest::qWait(50);
    ok = save(form, folder, "packaddr-single.png") && ok;

    for (const std::uint16_t identifier : {std::uint16_t {0x01F0}, std::uint16_t {0x0177}})
        bus.addModule(packsim::fixedModule(identifier, 0));
    std::printf("automatic enumeration, about 26 s ...\n");
    std::fflush(stdout);
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    QTest::qWait(50);
    ok = save(form, folder, "packaddr-automatic.png") && ok;
    bus.stop();
    return ok ? 0 : 1;
}
