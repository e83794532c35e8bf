#pragma once
// The files of packlog's live page (HTML, script, style sheet and the charting library), built
// into the program so that it serves them itself and never sends a browser elsewhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

struct WebAsset {
    std::string_view content_type; // with "; charset=utf-8" for text
    std::string_view body;         // static: valid for the program's lifetime
};

// The page file served at the request path `path` (without query): "/" is the page itself,
// "/app.js" its script, and so on; nothing for any other path.
std::optional<WebAsset> findWebAsset(std::string_view path);

// Every path findWebAsset answers, "/" first: what an HTTP server registers.
std::vector<std::string> webAssetPaths();

} // namespace zelk::packlog
