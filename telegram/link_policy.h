#pragma once
// What a program decides about its link: how a read's result is judged, whether a handed-over
// text stays, and what it does around frames. Each program builds its own value; the link layer
// only follows it.

#include <functional>

namespace zelk::telegram {

// How READ_COMM's result is decided.
enum class ReadResultRule {
    // True exactly when the last byte handled was an end byte; when the read brought no byte,
    // the read call's success.
    EndsOnEndByte,
    // True when any start or end byte came.
    AnyFrameMark,
};

struct LinkPolicy {
    ReadResultRule readResult = ReadResultRule::EndsOnEndByte;
    // Whether the text stays after TELEGRAM received it (later bytes then extend it).
    bool keepTextAfterHandOver = false;

    // Each hook may be empty. They run on the caller's thread, inside WYSLIJ_LINIE or READ_COMM.
    std::function<void()> beforeFrameSent; // before the first byte of a frame is written
    std::function<void()> afterFrameSent;  // after the last byte of a frame left
    std::function<void()> atFrameStart;    // when a start byte was read, before it is taken
    std::function<void()> afterRead;       // at the end of every READ_COMM that did not raise
};

} // namespace zelk::telegram
