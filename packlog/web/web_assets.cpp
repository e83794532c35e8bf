/*
 * Looks request paths up in the table of embedded files and pairs the bytes found with a media
 * type chosen by the name's ending. The path list is built from the same table, so listing and
 * lookup agree.
 */
#include "packlog/web/web_assets.h"

#include "packlog/web/embedded_files.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zelk::packlog {
namespace {

// Media types by the file name's ending; the page has no other kinds of file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kContentTypes {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
}};

constexpr std::string_view kPageName = "index.html";

std::string_view contentTypeOf(std::string_view name)
{
    for (const auto& [ending, type] : kContentTypes) {
        if (name.ends_with(ending))
            return type;
    }
    // Endings match case-sensitively, so "A.JS" would land here.
    return "application/octet-stream";
}

} // namespace

std::optional<WebAsset> findWebAsset(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::string_view name = path.substr(1);
    if (name.empty())
        name = kPageName;
    const auto files = embeddedWebFiles();
    const auto found = std::find_if(files.begin(), files.end(),
                                    [name](const EmbeddedFile& file) { return name == file.name; });
    if (found == files.end())
        return std::nullopt;
    // The type comes from the name, not the path, so "/" gets text/html. The body views the
    // embedded bytes without copying them.
    return WebAsset {contentTypeOf(name),
                     {reinterpret_cast<const char*>(found->bytes), found->size}};
}

std::vector<std::string> webAssetPaths()
{
    // Listed without a lookup: the route handler dereferences findWebAsset's result unchecked, so
    // index.html must be embedded.
    std::vector<std::string> paths {"/"};
    for (const EmbeddedFile& file : embeddedWebFiles())
        paths.push_back(std::string("/") + file.name);
    return paths;
}

} // namespace zelk::packlog
