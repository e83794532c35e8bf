#include "packview/text_file.h"

#include "packview/file_target.h"

#include "platform/errors.h"

#include <QSaveFile>

namespace zelk::packview {
namespace {

void replaceThroughTemporaryFile(const QString& fileName, const std::string& bytes)
{
    QSaveFile file(fileName);
    const auto fail = [&] { throw FileError(fileName.toStdString(), file.errorString().toStdString()); };
    // Unbuffered, and written in a loop: a buffered file flushes at commit, where a short write
    // (a full disk, a size limit) goes unnoticed and a cut-off file would take the name. Here a
    // short write is followed by one that fails and leaves the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail();
    const char* next = bytes.data();
    qint64 left = static_cast<qint64>(bytes.size());
    while (left > 0) {
        const qint64 written = file.write(next, left);
        if (written <= 0)
            fail();
        next += written;
        left -= written;
    }
    if (!file.commit())
        fail();
}

} // namespace

void saveTextFile(const QString& fileName, const std::string& bytes)
{
    file_target::refuseSpecialFile(fileName);
    if (file_target::replaceForbidden(fileName))
        file_target::overwriteInPlace(fileName, bytes);
    else
        replaceThroughTemporaryFile(fileName, bytes);
}

} // namespace zelk::packview
