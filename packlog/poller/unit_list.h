#pragma once
// The units to poll as the command line writes them: "1-16", "1,3,5", "1-4,9".

#include "protocol/commands.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelk::packlog {

inline constexpr int kFirstUnit = protocol::kFirstPolledUnit;
inline constexpr int kLastUnit = protocol::kLastPolledUnit;

class UnitListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The units in ascending order; UnitListError naming the part that is not a unit 1 to 16, a
// range upside down, or a unit named twice.
std::vector<int> parseUnitList(std::string_view text);

} // namespace zelk::packlog
