// The monitor's window where the test needs POSIX: saving to paths no one can write, a write cut
// short by the process's file size limit, and the window on the system's serial ports.

#include "tests/packview/monitor_window.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

namespace zelk::packview {
namespace {

TEST_F(FailedSave, intoAMissingFolderShowsTheFileAndTheSystemsReason)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("missing/raport.txt"));
    form->SaveDialog1 = [&] { return std::optional<QString>(path); };
    clickSave();
    expectOnlyTheErrorBox(path, "No such file or directory");
    EXPECT_FALSE(QFile::exists(path));
}

// A write that fails half way (here: the file size limit of the process) leaves the old file as
// it was and no temporary file beside it.
TEST_F(FailedSave, halfWayLeavesTheExistingFileIntactAndNothingHalfWritten)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("raport.txt"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old report\r\n");
    }
    form->SaveDialog1 = [&] { return std::optional<QString>(path); };

    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    clickSave();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    expectOnlyTheErrorBox(path, "File too large");
    EXPECT_EQ(fileBytes(path), QByteArray("old report\r\n"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("raport.txt")});
}

// A path nobody can write to, not even root (for whom a folder without write permission is no
// obstacle): made inside folder, with the reason the system gives.
struct UnwritablePath {
    const char* name;
    std::function<QString(const QTemporaryDir& folder)> make;
    const char* reason;
};

void PrintTo(const UnwritablePath& row, std::ostream* out)
{
    *out << row.name;
}

class FailedSaveTo : public FailedSave, public ::testing::WithParamInterface<UnwritablePath> {};

TEST_P(FailedSaveTo, showsTheFileAndTheSystemsReasonAndLeavesNothingBehind)
{
    QTemporaryDir folder;
    const QString path = GetParam().make(folder);
    const QDir::Filters everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList before = QDir(folder.path()).entryList(everything);
    if (path.isEmpty())
        GTEST_SKIP() << GetParam().name << " cannot be made here (making a device node needs root)";
    struct stat typeBefore {};
    const bool existed = ::stat(QFile::encodeName(path).constData(), &typeBefore) == 0;
    form->SaveDialog1 = [&] { return std::optional<QString>(path); };
    clickSave();
    expectOnlyTheErrorBox(path, GetParam().reason);
    EXPECT_EQ(QDir(folder.path()).entryList(everything), before);
    EXPECT_FALSE(QFileInfo(path).isFile());
    if (existed) {
        struct stat typeAfter {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &typeAfter), 0);
        EXPECT_EQ(typeAfter.st_mode & S_IFMT, typeBefore.st_mode & S_IFMT) << "the name changed its kind";
        EXPECT_EQ(typeAfter.st_rdev, typeBefore.st_rdev);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedSaveTo,
    ::testing::Values(
        UnwritablePath {"underARegularFile",
                        [](const QTemporaryDir& folder) {
                            QFile file(folder.filePath(QStringLiteral("raport")));
                            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                            return folder.filePath(QStringLiteral("raport/raport.txt"));
                        },
                        "Not a directory"},
        UnwritablePath {"namedLikeAFolder",
                        [](const QTemporaryDir& folder) {
                            EXPECT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("raport.txt")));
                            return folder.filePath(QStringLiteral("raport.txt"));
                        },
                        "Filename refers to a directory"},
        UnwritablePath {"inTheProcessFileSystem",
                        [](const QTemporaryDir&) { return QStringLiteral("/proc/zelk-raport.txt"); },
                        "No such file or directory"},
        // Nobody reads the pipe: opening it to write would block the window.
        UnwritablePath {"aNamedPipe",
                        [](const QTemporaryDir& folder) {
                            const QString path = folder.filePath(QStringLiteral("raport.fifo"));
                            EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
                            return path;
                        },
                        "not a regular file but a named pipe (FIFO)"},
        // A private twin of /dev/null (same device numbers), so that a fault cannot replace the
        // system's own.
        UnwritablePath {"aNullDevice",
                        [](const QTemporaryDir& folder) {
                            const QString path = folder.filePath(QStringLiteral("null"));
                            if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                                return QString();
                            return path;
                        },
                        "not a regular file but a character device"},
        UnwritablePath {"aSocket",
                        [](const QTemporaryDir& folder) {
                            const QString path = folder.filePath(QStringLiteral("raport.sock"));
                            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
                            sockaddr_un address {};
                            address.sun_family = AF_UNIX;
                            const QByteArray name = QFile::encodeName(path);
                            EXPECT_LT(name.size(), qsizetype(sizeof(address.sun_path)));
                            std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
                            EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
                            ::close(listener);
                            return path;
                        },
                        "not a regular file but a socket"}),
    [](const ::testing::TestParamInfo<UnwritablePath>& row) { return std::string(row.param.name); });

// The window on the system's serial ports, which resolve only in a private port directory.
class MonitorOnSystemPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TForm1>(platform::makeSystemSerialDevice());
        form->show();
    }
    void TearDown() override { form.reset(); }

    zelk::testing::PrivatePortDirectory ports;
    std::unique_ptr<TForm1> form;
};

TEST_F(MonitorOnSystemPorts, plusWithAMissingPortSpringsBackToOffWithoutAnErrorBox)
{
    form->ComboBox1->setCurrentText(QStringLiteral("COM98"));
    click(form->Button1);
    EXPECT_EQ(form->pokretlo->index(), 0);
    EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 0);
    EXPECT_TRUE(form->ComboBox1->isEnabled());
    EXPECT_FALSE(form->errors().isShowing());
    EXPECT_TRUE(form->Timer1->isActive());
    // The failed opening still reset the poll state, and OFF shows the empty slot 0.
    EXPECT_EQ(form->poll().CO_ROBIC, 1);
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 0, ID: ");
}

TEST_F(MonitorOnSystemPorts, aPortOnAPseudoTerminalGreysOutTheListAndOffClosesIt)
{
    zelk::testing::PtyLine pty(ports, "COM5");
    form->ComboBox1->setCurrentText(QStringLiteral("COM5"));
    click(form->Button1);
    EXPECT_EQ(form->pokretlo->index(), 1);
    EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 1);
    EXPECT_FALSE(form->ComboBox1->isEnabled());

    // The port is held exclusively while open ...
    const auto other = platform::makeSystemSerialDevice();
    EXPECT_EQ(other->open("\\\\.\\COM5"), platform::kInvalidHandle);

    click(form->Button3);
    EXPECT_EQ(form->pokretlo->index(), 0);
    EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 0);
    EXPECT_TRUE(form->ComboBox1->isEnabled());
    // ... and free again once the selector is at OFF.
    const platform::Handle handle = other->open("\\\\.\\COM5");
    EXPECT_NE(handle, platform::kInvalidHandle) << other->lastError();
    other->close(handle);
}

} // namespace
} // namespace zelk::packview
