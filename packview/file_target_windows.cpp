#include "packview/file_target.h"

#include "platform/errors.h"

#include <QFileInfo>

namespace zelk::packview::file_target {

void refuseSpecialFile(const QString& fileName)
{
    const QFileInfo target(fileName);
    if (target.exists() && !target.isFile() && !target.isDir())
        throw FileError(fileName.toStdString(), "not a regular file; it was left as it was");
}

// The temporary file's replace needs no more than a writable file here.
bool replaceForbidden(const QString&)
{
    return false;
}

void overwriteInPlace(const QString& fileName, const std::string&)
{
    throw FileError(fileName.toStdString(), "cannot be overwritten in place");
}

} // namespace zelk::packview::file_target
