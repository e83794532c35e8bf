#include "packlog/web/web_routes.h"

#include "packlog/web/web_assets.h"

namespace zelk::packlog {

void addWebRoutes(RouteTable& routes)
{
    for (const std::string& path : webAssetPaths()) {
        routes.get(path, [path](const HttpRequest&) {
            const auto asset = findWebAsset(path);
            HttpResponse response;
            response.contentType = std::string(asset->content_type);
            // A new packlog may bring a new page: the browser asks again rather than keep a stale one.
            response.headers.emplace_back("Cache-Control", "no-cache");
            response.staticBody = asset->body;
            return response;
        });
    }
}

} // namespace zelk::packlog
