// The page's files as built into packlog: byte for byte the files they come from, under the
// paths the page refers to, with media types a browser accepts.

#include "packlog/web/web_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zelk::packlog {
namespace {

// A file of the page: the npm packages' files are installed in the build folder, the others are
// in the source folder.
std::string fileText(const std::string& relative)
{
    const bool package = relative.starts_with("node_modules/");
    std::ifstream file(std::string(package ? ZELK_WEB_PACKAGES_DIR : ZELK_WEB_SOURCE_DIR) + "/" + relative,
                       std::ios::binary);
    EXPECT_TRUE(file) << relative;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, everyFileIsServedExactlyWithItsType)
{
    struct Case {
        const char* path;
        const char* file;
        const char* type;
    };
    for (const Case& c : {Case {"/", "assets/index.html", "text/html; charset=utf-8"},
                          Case {"/index.html", "assets/index.html", "text/html; charset=utf-8"},
                          Case {"/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
                          Case {"/style.css", "assets/style.css", "text/css; charset=utf-8"},
                          Case {"/uPlot.iife.min.js", "node_modules/uplot/dist/uPlot.iife.min.js",
                                "text/javascript; charset=utf-8"},
                          Case {"/uPlot.min.css", "node_modules/uplot/dist/uPlot.min.css", "text/css; charset=utf-8"}}) {
        SCOPED_TRACE(c.path);
        const auto asset = findWebAsset(c.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->content_type, c.type);
        EXPECT_EQ(asset->body, fileText(c.file)); // catches a byte lost or changed by the embedding
    }
}

TEST(WebAssets, otherPathsAreNotFound)
{
    for (const char* path : {"", "app.js", "/missing.js", "/assets/app.js", "/../app.js", "/app.js/", "//app.js",
                             "/api/units"}) {
        EXPECT_FALSE(findWebAsset(path)) << path;
    }
}

TEST(WebAssets, pathListMatchesWhatIsServed)
{
    const auto paths = webAssetPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "/");
    for (const std::string& path : paths)
        EXPECT_TRUE(findWebAsset(path)) << path;
}

// Every file the page names is one packlog serves: nothing comes from elsewhere.
TEST(WebAssets, pageRefersOnlyToServedFiles)
{
    const std::string page = std::string(findWebAsset("/")->body);
    for (const std::string attribute : {"src=\"", "href=\""}) {
        for (auto at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
            const auto start = at + attribute.size();
            const std::string target = page.substr(start, page.find('"', start) - start);
            SCOPED_TRACE(target);
            if (target == "data:,")
                continue; // the empty icon, so the browser asks for none
            if (target.starts_with("api/") || target == "metrics")
                continue; // packlog's API and metrics: the units asked for early, and the links without script
            EXPECT_TRUE(findWebAsset("/" + target));
        }
    }
}

} // namespace
} // namespace zelk::packlog
