#pragma once
// The page's files as the build embedded them (generated source); used only by web_assets.cpp.

#include <cstddef>
#include <span>

namespace zelk::packlog {

struct EmbeddedFile {
    const char* name; // as served below "/", e.g. "app.js"
    const unsigned char* bytes;
    std::size_t size;
};

// Every embedded file, in the order web_assets.cmake lists them.
std::span<const EmbeddedFile> embeddedWebFiles();

} // namespace zelk::packlog
