// The checks before any handler runs: the host name asked for, basic-auth credentials against
// real bcrypt hashes, and the web configuration file.
#include "packlog/http/http_settings.h"
#include "packlog/http/request_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zelk::packlog {
namespace {

// "correct horse", hashed by the system's crypt at bcrypt's lowest cost so the tests stay quick.
constexpr const char* kHash = "$2b$04$nyu68oIa3zzy2WFSzqnVo.seFXNWtm85Siza1lGo3PlEbyEpn5xrW";
// "Basic " + base64 of "ada:correct horse", of "ada:wrong" and of "bob:correct horse".
constexpr const char* kRight = "Basic YWRhOmNvcnJlY3QgaG9yc2U=";
constexpr const char* kWrong = "Basic YWRhOndyb25n";
constexpr const char* kStranger = "Basic Ym9iOmNvcnJlY3QgaG9yc2U=";

TEST(HostCheck, onlyIpLiteralsLocalhostAndNamedHostsAreServed)
{
    // The configured name is given in lower case here, yet BANK.LAN is served below, so the letter
    // case of the asked host must not matter.
    const std::vector<std::string> names {"bank.lan"};
    // A port is cut off before the name is compared, but it has to be a number: localhost:8485 is
    // served and localhost:http is not. Names match whole, so one that merely begins with a served
    // name or with an address, such as 127.0.0.1.nip.io, is refused. An IPv6 address needs both
    // brackets and a real address between them, and an empty host is refused too.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},          {"127.0.0.1:8485", true},   {"192.168.1.20:8485", true},
        {"[::1]:8485", true},         {"[fe80::1]", true},         {"localhost:8485", true},
        {"LocalHost", true},          {"bank.lan:8485", true},     {"BANK.LAN", true},
        {"attacker.example", false},  {"attacker.example:8485", false}, {"localhost.attacker.example", false},
        {"bank.lan.attacker.example", false}, {"127.0.0.1.nip.io", false}, {"[::1", false},
        {"[not-an-address]:80", false}, {"localhost:http", false}, {"", false},
    };
    for (const auto& [host, served] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(isServedHost(host, names), served);
    }
}

TEST(HostCheck, onlyLoopbackAddressesCountAsThisMachineOnly)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.3.2.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false}, {"::", false}, {"192.168.1.20", false}, {"::ffff:10.0.0.1", false}, {"128.0.0.1", false},
    };
    for (const auto& [ip, loopback] : cases) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(isLoopbackAddress(ip), loopback);
    }
}

TEST(BasicAuthCheck, theRightPasswordPassesAndOthersAreRefusedAndSaidOnceAMinute)
{
    std::vector<std::string> said;
    // Time stands still unless the test moves it, so the once-a-minute limit can be checked
    // without waiting.
    auto now = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
    // Both lambdas hold references, so said and now are declared before auth and outlive it.
    // Adding to now later changes the time auth sees.
    BasicAuth auth({{"ada", kHash}}, [&said](const std::string& line) { said.push_back(line); },
                   [&now] { return now; });
    EXPECT_EQ(auth.check("", "127.0.0.1"), BasicAuth::Verdict::Missing);
    EXPECT_TRUE(said.empty()) << "a browser asks first without credentials; that is not worth a line";
    EXPECT_EQ(auth.check(kRight, "127.0.0.1"), BasicAuth::Verdict::Allowed);
    EXPECT_EQ(auth.check(kRight, "127.0.0.1"), BasicAuth::Verdict::Allowed) << "again, from what it remembers";
    // In order: a wrong password, an unknown user, text that is not base64, another scheme, and
    // base64 of "ada" with no colon to part user from password. A header that is present but
    // useless is Refused; Missing is kept for no header at all.
    for (const char* refused : {kWrong, kStranger, "Basic !!!!", "Bearer abc", "Basic YWRh"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(auth.check(refused, "192.0.2.7"), BasicAuth::Verdict::Refused);
    }
    // The first refusal, ada's wrong password, is written at once; the four after it fall within
    // the same minute and are only counted.
    ASSERT_EQ(said.size(), 1u) << "at most one line a minute";
    EXPECT_NE(said[0].find("user 'ada' from 192.0.2.7"), std::string::npos) << said[0];

    // One second past the minute, so the next refusal may be written again.
    now += std::chrono::seconds(61);
    EXPECT_EQ(auth.check(kWrong, "192.0.2.7"), BasicAuth::Verdict::Refused);
    ASSERT_EQ(said.size(), 2u);
    // The four silent refusals and the one just made give 5; the first of the earlier five had its
    // own line and is not counted again.
    EXPECT_NE(said[1].find("5 refused since the last such message"), std::string::npos) << said[1];
}

// A password holding a NUL byte would pass as its part before the NUL (crypt() reads a C
// string); a user that does not exist is checked against a hash of the users' own cost, so the
// time of the answer does not tell which names exist.
TEST(BasicAuthCheck, aNulInThePasswordIsRefusedAndAnUnknownUserCostsAsMuchAsAKnownOne)
{
    BasicAuth real({{"ada", kHash}}, [](const std::string&) {});
    // "ada:correct horse\0junk" and "ada:correct horse"
    EXPECT_EQ(real.check("Basic YWRhOmNvcnJlY3QgaG9yc2UAanVuaw==", "127.0.0.1"), BasicAuth::Verdict::Refused);
    // The same object still takes the plain password, so the refusal above came from the NUL and
    // what follows it, not from a hash that never matches.
    EXPECT_EQ(real.check(kRight, "127.0.0.1"), BasicAuth::Verdict::Allowed);

    std::vector<std::string> checkedHashes;
    // The prefix "$2b$04$" is 7 characters long, so substr(7) keeps the salt and digest and only
    // the variant and cost change. The digest no longer fits the password, which does no harm as
    // the checker below never computes it.
    const std::string costSix = "$2y$06$" + std::string(kHash).substr(7);
    // The last argument takes the place of the real bcrypt check: it notes which hash it was
    // handed and refuses, so the test can see the work chosen without timing it.
    BasicAuth recorded({{"ada", kHash}, {"bob", costSix}}, [](const std::string&) {}, {},
                       [&](const std::string&, const std::string& hash) {
                           checkedHashes.push_back(hash);
                           return false;
                       });
    EXPECT_EQ(recorded.check("Basic bWFsbG9yeTpndWVzcw==", "192.0.2.7"), BasicAuth::Verdict::Refused); // mallory:guess
    ASSERT_EQ(checkedHashes.size(), 1u) << "an unknown user's password is checked too";
    // ada's hash has cost 4 and bob's 6, so the hash for an unknown name takes 6. Each step of
    // cost doubles the work, so 4 would answer about four times faster than a check of bob.
    EXPECT_TRUE(checkedHashes[0].starts_with("$2b$06$")) << checkedHashes[0] << ": the users' highest cost";
    // A full bcrypt string is 7 characters of prefix and cost, 22 of salt and 31 of digest. A
    // malformed one could be turned down before any hashing, and the quick answer would show that
    // the name is unknown.
    EXPECT_EQ(checkedHashes[0].size(), 60u);
}

class WebConfigFile : public ::testing::Test {
protected:
    std::string write(const std::string& text)
    {
        // Opening truncates, so each case in a loop replaces the text of the one before. The
        // temporary stream is closed at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(file) << text;
        return file.string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A folder of each test's own: ctest runs the tests of this file side by side.
    std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                   ("packlog_web_config_" +
                                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                    "_" + std::to_string(::getpid()));
    // Must stay declared after folder: members are initialised in order, and the comma expression
    // creates that folder before naming the file in it.
    std::filesystem::path file = (std::filesystem::create_directories(folder), folder / "web.yml");
};

TEST_F(WebConfigFile, usersAndTlsFilesAreReadWithPathsBesideTheFile)
{
    const WebConfig config = readWebConfig(write("tls_server_config:\n  cert_file: server.crt\n"
                                                 "  key_file: /etc/packlog/server.key\nbasic_auth_users:\n"
                                                 "  ada: " + std::string(kHash) + "\n"));
    // A relative path is taken from the folder of web.yml, not from the working directory, while
    // an absolute one is kept as written. No server.crt exists here, so reading the configuration
    // does not depend on the certificate being present.
    EXPECT_EQ(config.certFile, (folder / "server.crt").string());
    EXPECT_EQ(config.keyFile, "/etc/packlog/server.key");
    EXPECT_EQ(config.users, (std::map<std::string, std::string> {{"ada", kHash}}));
    EXPECT_TRUE(readWebConfig(write("")).users.empty()) << "an empty file asks for nothing";
}

TEST_F(WebConfigFile, mistakesAreNamedWithTheFile)
{
    // The damaged hashes fail in different ways: nothing after the prefix, too few characters, and
    // the right length with a '!' that bcrypt's alphabet lacks. The one of cost 31 is otherwise
    // well formed, so it gets as far as the cost limit. For the unclosed list only the setting's
    // name is expected, as the rest is the YAML reader's wording.
    const std::pair<std::string, const char*> cases[] = {
        {"tls_server_config:\n  cert_file: a.crt\n", "needs both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: RequireAndVerifyClientCert\n",
         "'client_auth_type' is not a setting packlog knows"},
        {"http_server_config:\n  http2: false\n", "'http_server_config' is not a setting packlog knows"},
        {"basic_auth_users:\n  ada: plain-password\n", "ada: expected a bcrypt hash"},
        {"basic_auth_users:\n  ada: $2y$\n", "ada: the bcrypt hash is cut short or damaged"},
        {"basic_auth_users:\n  ada: $2y$10$short\n", "ada: the bcrypt hash is cut short or damaged"},
        {"basic_auth_users:\n  ada: $2y$10$nyu68oIa3zzy2WFSzqnVo.seFXNWtm85Siza1lGo3PlEbyEpn5xr!\n",
         "ada: the bcrypt hash is cut short or damaged"},
        {"basic_auth_users:\n  ada: $2y$31$nyu68oIa3zzy2WFSzqnVo.seFXNWtm85Siza1lGo3PlEbyEpn5xrW\n",
         "ada: the bcrypt hash has cost 31; packlog takes 4 to 14"},
        {"basic_auth_users:\n  ada: " + std::string(kHash) + "\n  ada: " + std::string(kHash) + "\n",
         "ada is named twice"},
        {"basic_auth_users: [ada]\n", "basic_auth_users: expected user names"},
        {"basic_auth_users:\n  ada: [1\n", "--web-config"},
        {"- just\n- a list\n", "expected a map of keys"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            readWebConfig(write(text));
            // Reached only when nothing was thrown; it records the failure without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        }
    }
    try {
        readWebConfig((folder / "missing.yml").string());
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.yml: cannot be read: No such file"), std::string::npos)
            << error.what();
    }
}

// A FIFO would hold the start for ever; a folder would give the YAML reader's own words.
TEST_F(WebConfigFile, aFolderOrFifoInPlaceOfAFileIsRefusedNamingTheSetting)
{
    const std::string fifo = (folder / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "keys");
    // A regular file, so that in each of the web.yml cases below only the other path is at fault.
    std::ofstream(folder / "server.crt") << "certificate\n";
    struct Case {
        std::string path; // the file given, or web.yml holding text
        std::string text;
        std::string message;
    };
    // The names pipe and keys are relative in the YAML, but the messages must show them resolved
    // against the folder.
    const Case cases[] = {
        {fifo, "", "--web-config " + fifo + ": is a FIFO, not a file"},
        {folder.string(), "", "--web-config " + folder.string() + ": is a folder, not a file"},
        {"", "tls_server_config:\n  cert_file: pipe\n  key_file: server.crt\n", "cert_file " + fifo + ": is a FIFO"},
        {"", "tls_server_config:\n  cert_file: server.crt\n  key_file: keys\n",
         "key_file " + (folder / "keys").string() + ": is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + c.text);
        try {
            // Nothing ever opens the pipe for writing, so a plain open for reading would hang the
            // test here instead of failing it.
            readWebConfig(c.path.empty() ? write(c.text) : c.path);
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// What works but is likely not what was meant is said at start.
TEST_F(WebConfigFile, anEmptyFileNoUsersAndAKeyOthersMayReadAreWarnings)
{
    std::ofstream(folder / "server.key") << "key\n";
    // Set outright because the mode of a new file depends on the umask of whoever runs the tests.
    std::filesystem::permissions(folder / "server.key", std::filesystem::perms(0644));
    // An empty basic_auth_users map is warned about, but leaving the section out is not: the third
    // case has no users and must give the key's warning alone.
    const std::pair<std::string, const char*> cases[] = {
        {"", "the file is empty: no TLS and no users"},
        {"basic_auth_users: {}\n", "basic_auth_users names no user"},
        {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n",
         "server.key may be read by other users (chmod 600 it)"},
    };
    for (const auto& [text, warning] : cases) {
        SCOPED_TRACE(text);
        const WebConfig config = readWebConfig(write(text));
        // An ASSERT, because the next line reads warnings[0], which does not exist if the list is
        // empty.
        ASSERT_EQ(config.warnings.size(), 1u);
        EXPECT_NE(config.warnings[0].find(warning), std::string::npos) << config.warnings[0];
    }
    // With the key private to its owner and one user named, the same TLS settings must give no
    // warning at all.
    std::filesystem::permissions(folder / "server.key", std::filesystem::perms(0600));
    EXPECT_TRUE(readWebConfig(write(std::string("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                                "basic_auth_users:\n  ada: ") + kHash + "\n"))
                    .warnings.empty());
}

TEST_F(WebConfigFile, aCertificateThatCannotBeUsedStopsTheStartNamingTheFile)
{
    std::ofstream(folder / "junk.crt") << "not a certificate\n";
    HttpOptions options;
    // The paths themselves are acceptable to the reader, since junk.crt is a regular file; it is
    // httpSettingsFrom that has to find the contents unusable. The file serves as both certificate
    // and key, and the error must name it under cert_file.
    options.webConfig = write("tls_server_config:\n  cert_file: junk.crt\n  key_file: junk.crt\n");
    try {
        httpSettingsFrom(options);
        ADD_FAILURE() << "accepted";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("cert_file " + (folder / "junk.crt").string()), std::string::npos)
            << error.what();
    }
}

TEST(HttpSettingsCheck, hostNamesAreKeptInLowerCaseAndBadOnesNamed)
{
    HttpOptions options;
    options.hostNames = {"Bank.LAN", "pi4"};
    // The order given is kept and a name without a dot is accepted; only the letter case changes.
    EXPECT_EQ(httpSettingsFrom(options).hostNames, (std::vector<std::string> {"bank.lan", "pi4"}));
    // A space cannot be part of a host name, so the whole set of options is refused rather than
    // the name being dropped.
    options.hostNames = {"bank lan"};
    EXPECT_THROW(httpSettingsFrom(options), HttpError);
}

} // namespace
} // namespace zelk::packlog
