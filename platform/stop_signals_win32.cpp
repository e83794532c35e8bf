#include "platform/stop_signals.h"

#include <windows.h>

namespace zelk::platform {
namespace {

StopSignals*& currentInstance()
{
    static StopSignals* current = nullptr;
    return current;
}

} // namespace

struct StopSignals::System {
    // Runs on a thread the console starts for the event, not in an interrupted one.
    static BOOL WINAPI console(DWORD event)
    {
        currentInstance()->stop(event == CTRL_C_EVENT ? "Ctrl-C" : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                                                                                             : "console close");
        return TRUE;
    }
};

StopSignals::StopSignals() : system_(std::make_unique<System>())
{
    currentInstance() = this;
    SetConsoleCtrlHandler(&System::console, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(&System::console, FALSE);
    currentInstance() = nullptr;
}

} // namespace zelk::platform
