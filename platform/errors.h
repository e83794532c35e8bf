#pragma once
// The run-time errors both programs report to the user. A handler lets them travel up to its
// boundary, where the window hands them to the one error presentation; the message is what the
// user reads.

#include <stdexcept>
#include <string>

namespace zelk {

// Base of every error a handler may end with.
class RunTimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An array index or a text position outside its range.
class RangeCheckError : public RunTimeError {
public:
    RangeCheckError() : RunTimeError("Range check error") {}
};

// A text that should hold a number and does not.
class ConversionError : public RunTimeError {
public:
    explicit ConversionError(const std::string& text)
        : RunTimeError("\"" + text + "\" is an invalid integer") {}
};

// A file that could not be written; the message names the file and the system's reason.
class FileError : public RunTimeError {
public:
    FileError(const std::string& fileName, const std::string& reason)
        : RunTimeError("Unable to write file \"" + fileName + "\": " + reason) {}
};

} // namespace zelk
