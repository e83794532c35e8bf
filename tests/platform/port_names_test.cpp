#include "platform/port_names.h"

#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace zelk::platform {
namespace {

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
    EXPECT_TRUE(portDirectoryIsPrivate(directory.ports()));
}

TEST(PortNames, linkInPrivateDirectoryWinsOverFixedTable)
{
    testing::PrivatePortDirectory directory;
    testing::PtyLine line(directory, "COM3");
    EXPECT_EQ(resolvePortName("COM3"), (directory.ports() / "COM3").string());
    EXPECT_EQ(resolvePortName("COM4"), "/dev/ttyS3");
    EXPECT_EQ(resolvePortName("COM98"), std::nullopt);
}

TEST(PortNames, directoryOthersCanWriteToIsIgnored)
{
    testing::PrivatePortDirectory directory;
    testing::PtyLine line(directory, "COM97");
    ASSERT_EQ(::chmod(directory.ports().c_str(), 0777), 0);
    EXPECT_FALSE(portDirectoryIsPrivate(directory.ports()));
    EXPECT_EQ(resolvePortName("COM97"), std::nullopt);
}

TEST(PortNames, ensurePortDirectoryMakesItPrivate)
{
    testing::PrivatePortDirectory directory;
    std::filesystem::remove_all(directory.ports().parent_path());
    std::string error;
    const auto made = ensurePortDirectory(error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(*made, directory.ports());
    EXPECT_TRUE(portDirectoryIsPrivate(*made));
}

} // namespace
} // namespace zelk::platform
