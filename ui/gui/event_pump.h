#pragma once
// Lets the GUI run everything that is waiting (paints, clicks, timer ticks) inside a long handler,
// then returns. Handlers that call it must expect other handlers to run nested inside them.

namespace zelk::gui {

// Runs the pending events of the calling (GUI) thread, then returns.
void pumpEvents();

} // namespace zelk::gui
