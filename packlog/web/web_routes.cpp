#include "packlog/web/web_routes.h"

#include "packlog/web/web_assets.h"

#include <httplib.h>

#include <regex>

namespace zelk::packlog {

void addWebRoutes(httplib::Server& server)
{
    for (const std::string& path : webAssetPaths()) {
        // The server takes patterns: a file name's dots must match only dots.
        const std::string pattern = std::regex_replace(path, std::regex(R"(\.)"), R"(\.)");
        server.Get(pattern, [path](const httplib::Request&, httplib::Response& response) {
            const auto asset = findWebAsset(path);
            // A new packlog may bring a new page: the browser asks again rather than keep a stale one.
            response.set_header("Cache-Control", "no-cache");
            response.set_content(asset->body.data(), asset->body.size(), std::string(asset->content_type));
        });
    }
}

} // namespace zelk::packlog
