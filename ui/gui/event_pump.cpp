/*
 * Drains the event queue without waiting for new events to arrive.
 */
#include "ui/gui/event_pump.h"

#include <QCoreApplication>

namespace zelk::gui {

void pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace zelk::gui
