// Saving the report where the safe replace cannot work for a normal user: the file is written in
// place and keeps its owner, mode and links; a write that stops short is reported. The suite runs
// as root, who is never refused, so each save runs in a child that has become the user nobody.

#include "packview/text_file.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <string>

namespace zelk::packview {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kSomebodyElse = 4242;
// A child that could not become nobody exits with this.
constexpr int kCouldNotDropPrivileges = 3;

struct SaveOutcome {
    bool saved = false;
    std::string message; // the error's, when not saved
};

// Saves bytes to fileName in a child process running as nobody, with a file size limit when
// sizeLimit is not 0. Sets skipped when the child could not become nobody.
SaveOutcome saveAsNobody(const QString& fileName, const std::string& bytes, rlim_t sizeLimit, bool& skipped)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return {false, "pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kCouldNotDropPrivileges);
        if (sizeLimit != 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit {sizeLimit, sizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string message;
        try {
            saveTextFile(fileName, bytes);
        } catch (const std::exception& error) {
            message = error.what();
        }
        if (!message.empty() && ::write(channel[1], message.data(), message.size()) < 0)
            ::_exit(2);
        ::_exit(message.empty() ? 0 : 1);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0)
        message.append(buffer, std::size_t(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == kCouldNotDropPrivileges;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, message};
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct InPlaceCase {
    const char* name;
    mode_t folderMode; // owned by root
    uid_t fileOwner;
    mode_t fileMode;
    rlim_t sizeLimit; // 0: none
    bool saved;
    const char* reason; // when not saved
};

void PrintTo(const InPlaceCase& row, std::ostream* out)
{
    *out << row.name;
}

class SaveInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(SaveInPlace, keepsOwnerModeAndLinksOrReportsWhyNot)
{
    const InPlaceCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "preparing files of other users needs root";
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    // The temporary folder is private to root; nobody must be able to reach the shared one.
    ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    const QString folder = top.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
    const QString path = folder + QStringLiteral("/raport.txt");
    const QString link = folder + QStringLiteral("/raport-link.txt");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(3000, 'o'));
    }
    const QByteArray name = QFile::encodeName(path);
    ASSERT_EQ(::chown(name.constData(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(::chmod(name.constData(), c.fileMode), 0);
    ASSERT_EQ(::link(name.constData(), QFile::encodeName(link).constData()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(name.constData(), &before), 0);

    const std::string report(1000, 'r');
    bool skipped = false;
    const SaveOutcome outcome = saveAsNobody(path, report, c.sizeLimit, skipped);
    if (skipped)
        GTEST_SKIP() << "could not become user " << kNobody << " in a child process";

    EXPECT_EQ(outcome.saved, c.saved) << outcome.message;
    struct stat after {};
    ASSERT_EQ(::stat(name.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not overwritten";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList {QStringLiteral("raport-link.txt"), QStringLiteral("raport.txt")}));
    if (c.saved) {
        EXPECT_EQ(contentOf(path).toStdString(), report);
        EXPECT_EQ(contentOf(link).toStdString(), report);
    } else {
        EXPECT_NE(outcome.message.find(path.toStdString()), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SaveInPlace,
    ::testing::Values(
        // The user may write the file but not the folder: no temporary file can be made there.
        InPlaceCase {"folderNotWritable", 0755, kNobody, 0640, 0, true, ""},
        // A shared sticky folder like /tmp: the temporary file can be made, but it may not take
        // the name of a file that belongs to someone else.
        InPlaceCase {"stickyFolderFileOfAnotherUser", 01777, kSomebodyElse, 0666, 0, true, ""},
        // A write in place that stops short (here at the size limit) is reported.
        InPlaceCase {"writeStopsShort", 0755, kNobody, 0640, 512, false, "File too large"},
        // Nothing to fall back on when the file itself is not the user's to write.
        InPlaceCase {"fileNotWritableEither", 0755, kSomebodyElse, 0644, 0, false, "Permission denied"}),
    [](const ::testing::TestParamInfo<InPlaceCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace zelk::packview
