#include "platform/port_names.h"

#include "platform/serial_device_posix.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

// O_PATH reaches the file without opening the device itself, so a test can see which device a
// name leads to even where it is a real console on the fixed table.
constexpr int kLookOnly = O_PATH | O_CLOEXEC;

// The owner of nothing on a normal system.
constexpr uid_t kNobody = 65534;

struct Opened {
    PortOpening opening;
    ~Opened()
    {
        if (opening.fd >= 0)
            ::close(opening.fd);
    }
};

struct NameCase {
    const char* name;
    std::optional<int> number;
};

TEST(PortNames, onlyComOneToNinetyNineHaveANumber)
{
    const NameCase cases[] = {
        {"COM1", 1},       {"COM9", 9},          {"COM10", 10},   {"COM99", 99},
        {"", std::nullopt}, {"COM", std::nullopt}, {"COM0", std::nullopt},
        {"COM100", std::nullopt}, {"COM01", std::nullopt}, {"LPT1", std::nullopt},
        {"com1", std::nullopt},   {"COM1 ", std::nullopt}, {"COM-1", std::nullopt},
        {"COM1/../x", std::nullopt},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(comPortNumber(c.name), c.number);
    }
}

TEST(PortNames, fixedTableCoversSerialUsbAndAcmDevices)
{
    const std::pair<int, std::optional<std::string>> cases[] = {
        {1, "/dev/ttyS0"},    {32, "/dev/ttyS31"},   {33, "/dev/ttyUSB0"}, {64, "/dev/ttyUSB31"},
        {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"}, {97, std::nullopt},   {99, std::nullopt},
    };
    for (const auto& [number, device] : cases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(fixedTableDevice(number), device);
    }
}

TEST(PortNames, portDirectoryFollowsXdgRuntimeDir)
{
    testing::PrivatePortDirectory directory;
    EXPECT_EQ(portDirectory(), directory.ports());
    std::string reason;
    EXPECT_EQ(checkPortDirectory(directory.ports(), reason), PortDirectoryTrust::trusted) << reason;
}

TEST(PortNames, linkInTrustedDirectoryWinsOverFixedTable)
{
    testing::PrivatePortDirectory directory;
    testing::PtyLine line(directory, "COM3");

    const Opened linked {openPortName("COM3", kLookOnly)};
    EXPECT_GE(linked.opening.fd, 0) << linked.opening.reason;
    EXPECT_EQ(linked.opening.device, (directory.ports() / "COM3").string() + " -> " + line.devicePath());

    EXPECT_EQ(Opened {openPortName("COM4", kLookOnly)}.opening.device, "/dev/ttyS3");
    const Opened missing {openPortName("COM98", kLookOnly)};
    EXPECT_LT(missing.opening.fd, 0);
    EXPECT_EQ(missing.opening.device, (directory.ports() / "COM98").string());
    EXPECT_EQ(missing.opening.reason, std::strerror(ENOENT));
}

// Even below a folder others may write to: only a directory that is there can be mistaken for ours.
TEST(PortNames, missingPortDirectoryLeavesTheFixedTable)
{
    testing::PrivatePortDirectory directory;
    fs::remove_all(directory.ports().parent_path());
    ::chmod(directory.ports().parent_path().parent_path().c_str(), 0777);
    std::string reason;
    EXPECT_EQ(checkPortDirectory(directory.ports(), reason), PortDirectoryTrust::missing);
    EXPECT_EQ(Opened {openPortName("COM34", kLookOnly)}.opening.device, "/dev/ttyUSB1");
}

// The folders down to the port directory: XDG_RUNTIME_DIR, its zelk folder and the directory.
struct Folders {
    fs::path runtime;
    fs::path zelk;
    fs::path ports;
};

void setMode(const fs::path& folder, mode_t mode)
{
    if (::chmod(folder.c_str(), mode) != 0)
        throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
}

void giveToNobody(const fs::path& entry)
{
    if (::lchown(entry.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error(entry.string() + ": " + std::strerror(errno));
}

// Moves the port directory aside to "real" and puts a link to it in its place.
void replaceWithLink(const fs::path& ports)
{
    fs::rename(ports, ports.parent_path() / "real");
    fs::create_symlink("real", ports);
}

// A way the folders can be set up, and what the walk must say of it.
struct DirectoryCase {
    const char* name;
    std::function<void(const Folders&)> arrange;
    fs::path Folders::*refused; // the folder the refusal names; null where the directory is trusted
    const char* why;
    bool needsRoot = false; // gives something to another user
};

void PrintTo(const DirectoryCase& c, std::ostream* out)
{
    *out << c.name;
}

class PortDirectoryTrustTest : public ::testing::TestWithParam<DirectoryCase> {};

const DirectoryCase kDirectoryCases[] = {
    {"portsWritableByOthers", [](const Folders& f) { setMode(f.ports, 0777); },
     &Folders::ports, "can be written by others (mode 0777)"},
    {"portsWritableByGroup", [](const Folders& f) { setMode(f.ports, 0770); },
     &Folders::ports, "can be written by others (mode 0770)"},
    {"portsOfAnotherUser", [](const Folders& f) { giveToNobody(f.ports); },
     &Folders::ports, "belongs to user 65534, not to you", true},
    {"portsIsAFile", [](const Folders& f) { fs::remove_all(f.ports); std::ofstream(f.ports) << "x"; },
     &Folders::ports, "is not a folder"},
    {"portsIsAnotherUsersLink", [](const Folders& f) { replaceWithLink(f.ports); giveToNobody(f.ports); },
     &Folders::ports, "is a link of user 65534", true},
    {"parentWritableByOthers", [](const Folders& f) { setMode(f.zelk, 0777); },
     &Folders::zelk, "can be written by others and is not sticky (mode 0777)"},
    {"parentOfAnotherUser", [](const Folders& f) { giveToNobody(f.zelk); },
     &Folders::zelk, "belongs to user 65534, neither to you nor to root", true},
    {"runtimeFolderWritableByOthers", [](const Folders& f) { setMode(f.runtime, 0777); },
     &Folders::runtime, "can be written by others and is not sticky (mode 0777)"},
    {"stickyParentWritableByOthers", [](const Folders& f) { setMode(f.zelk, 01777); }, nullptr, nullptr},
    {"portsIsOurLinkToAPrivateFolder", [](const Folders& f) { replaceWithLink(f.ports); }, nullptr, nullptr},
};

// Where the directory exists but cannot be trusted, a name must neither follow its links nor
// fall back to the fixed table: the refusal names the folder and the reason. Folders that others
// may write to are fine only with the sticky bit, at every level of the path.
TEST_P(PortDirectoryTrustTest, walkFromTheRootDecidesWhetherTheDirectoryIsUsed)
{
    const DirectoryCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    testing::PrivatePortDirectory directory;
    const Folders folders {directory.ports().parent_path().parent_path(), directory.ports().parent_path(),
                           directory.ports()};
    fs::create_directories(folders.zelk / "real");
    setMode(folders.zelk / "real", 0700);
    testing::PtyLine line(directory, "COM97");
    c.arrange(folders);

    std::string reason;
    const PortDirectoryTrust trust = checkPortDirectory(folders.ports, reason);
    const Opened linked {openPortName("COM97", kLookOnly)};
    const Opened tabled {openPortName("COM3", kLookOnly)};
    setMode(folders.runtime, 0700); // so the clean-up can reach everything again
    setMode(folders.zelk, 0700);
    if (c.refused == nullptr) {
        EXPECT_EQ(trust, PortDirectoryTrust::trusted) << reason;
        EXPECT_GE(linked.opening.fd, 0) << linked.opening.reason;
        EXPECT_EQ(tabled.opening.device, "/dev/ttyS2");
        return;
    }
    const std::string expected = (folders.*c.refused).string() + " " + c.why;
    EXPECT_EQ(trust, PortDirectoryTrust::untrusted);
    EXPECT_NE(reason.find(expected), std::string::npos) << reason;
    for (const PortOpening* opening : {&linked.opening, &tabled.opening}) {
        EXPECT_LT(opening->fd, 0) << opening->device;
        EXPECT_NE(opening->reason.find("the port directory is not trusted: " + expected), std::string::npos)
            << opening->reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, PortDirectoryTrustTest, ::testing::ValuesIn(kDirectoryCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A link the simulator made is good only while the simulator holds the lock file beside it: a
// simulator that was killed leaves a link whose terminal number may now be someone else's.
TEST(PortNames, simulatorLinkOpensOnlyWhileItsLockIsHeld)
{
    testing::PrivatePortDirectory directory;
    testing::PtyLine line(directory, "COM9");
    const fs::path lockPath = directory.ports() / "COM9.lock";
    std::ofstream(lockPath) << "pid 1\n";
    const int simulatorLock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(simulatorLock, 0);
    ASSERT_EQ(::flock(simulatorLock, LOCK_EX), 0);

    const std::string kCom9 = std::string(kDevicePathPrefix) + "COM9";
    PosixSerialDevice device;
    const Handle whileHeld = device.open(kCom9);
    EXPECT_NE(whileHeld, kInvalidHandle) << device.lastError();
    device.close(whileHeld);

    ::close(simulatorLock);
    EXPECT_EQ(device.open(kCom9), kInvalidHandle);
    const std::string expected = "COM9 (" + (directory.ports() / "COM9").string() + " -> "
                                 + line.devicePath() + "): the simulator that made this link is gone";
    EXPECT_EQ(device.lastError().rfind(expected, 0), 0u) << device.lastError();
    EXPECT_NE(device.lastError().find(lockPath.string()), std::string::npos) << device.lastError();

    fs::remove(lockPath);
    const Handle ownLink = device.open(kCom9);
    EXPECT_NE(ownLink, kInvalidHandle)
        << "a link without a lock file is the user's own: " << device.lastError();
    device.close(ownLink);
}

TEST(PortNames, ensurePortDirectoryMakesItPrivate)
{
    testing::PrivatePortDirectory directory;
    fs::remove_all(directory.ports().parent_path());
    std::string error;
    const auto made = ensurePortDirectory(error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(*made, directory.ports());
    struct stat info {};
    ASSERT_EQ(::stat(made->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PortNames, ensurePortDirectoryRefusesAnUntrustedOne)
{
    testing::PrivatePortDirectory directory;
    ::chmod(directory.ports().c_str(), 0777);
    std::string error;
    EXPECT_FALSE(ensurePortDirectory(error));
    EXPECT_NE(error.find(directory.ports().string() + " can be written by others"), std::string::npos)
        << error;
}

} // namespace
} // namespace zelk::platform
