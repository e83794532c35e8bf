// The address tool's entry: names the application, creates the window and runs until it closes.
#include "packaddr/unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The name the desktop shows for the program; the window keeps its own caption.
    QApplication::setApplicationName(QStringLiteral("ZELK1.0 enumeration"));
    QApplication application(argc, argv);
    zelk::packaddr::TForm1 Form1(zelk::platform::makeSystemSerialDevice());
    Form1.show();
    return QApplication::exec();
}
