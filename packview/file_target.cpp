#include "packview/file_target.h"

#include "platform/file_target.h"

// The decisions live in platform/, shared with packlog's export; these only carry the names.
namespace zelk::packview::file_target {

void refuseSpecialFile(const QString& fileName)
{
    platform::refuseSpecialFile(fileName.toStdString());
}

bool replaceForbidden(const QString& fileName)
{
    return platform::replaceForbidden(fileName.toStdString());
}

void overwriteInPlace(const QString& fileName, const std::string& bytes)
{
    platform::overwriteInPlace(fileName.toStdString(), bytes);
}

} // namespace zelk::packview::file_target
