// packview, the monitor: polls the battery modules on the bus and shows the chosen one.

#include "packview/unit1.h"
#include "platform/serial_device.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The program's name on the desktop (task bar, error boxes); the window keeps its own caption.
    QApplication::setApplicationName(QStringLiteral("ZELK1.0 communicator"));
    QApplication application(argc, argv);
    zelk::packview::TForm1 Form1(zelk::platform::makeSystemSerialDevice());
    Form1.show();
    return application.exec();
}
