#pragma once
// Text from a user, a file or the system made safe to print on a terminal, shared by every
// program that quotes such text in its messages.

#include <string>
#include <string_view>

namespace zelk::platform {

// The text with every byte that a terminal would act on or cannot show written as \xNN (a tab
// as \t): control characters, DEL, and bytes that are no valid UTF-8 or encode a C1 control.
// Printable ASCII and other valid UTF-8 stay as they are, so escaping twice changes nothing.
std::string printableText(std::string_view text);

} // namespace zelk::platform
