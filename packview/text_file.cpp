#include "packview/text_file.h"

#include "platform/errors.h"

#include <QSaveFile>

namespace zelk::packview {

void saveTextFile(const QString& fileName, const std::string& bytes)
{
    QSaveFile file(fileName);
    const auto fail = [&] { throw FileError(fileName.toStdString(), file.errorString().toStdString()); };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        fail();
    if (!file.commit())
        fail();
}

} // namespace zelk::packview
