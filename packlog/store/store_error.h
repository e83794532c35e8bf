#pragma once
// What goes wrong with packlog's database or an export; the message names the file and says why
// (SQLite's own message, or the system's).

#include "platform/errors.h"

namespace zelk::packlog {

class StoreError : public RunTimeError {
public:
    using RunTimeError::RunTimeError;
};

} // namespace zelk::packlog
