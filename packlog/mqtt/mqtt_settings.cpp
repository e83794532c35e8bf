/*
 * Turns the MQTT command-line options into checked settings, throwing MqttSetupError at the first
 * mistake. addMqttOptions only binds the options to an MqttOptions; once the command line is
 * parsed, mqttSettingsFrom reads that, splits the address with withoutScheme and then
 * parseBrokerAddress, and touches the disk for the password and CA file only after address, bank
 * and interval have passed. brokerName and pageUrlFor go the other way, building text from settled
 * values. No function here keeps state between calls, looks up a host name or opens a connection.
 */
#include "packlog/mqtt/mqtt_settings.h"

#include "packlog/present/exposition.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/stat.h>

namespace zelk::packlog {
namespace {

constexpr std::size_t kMaxNameLength = 64;

int parsePort(std::string_view text, std::string_view whole)
{
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars takes no leading space or plus sign and stops at the first character it cannot
    // use, so the end must be compared too: "1883x" yields 1883 with the end short of the text. A
    // number too large for int comes back as an error, not wrapped.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        throw MqttSetupError("--mqtt " + std::string(whole) + ": the port must be a number from 1 to 65535");
    return port;
}

// A number as the user wrote it: "2.5", "-1", "3600".
std::string systemReason()
{
    return std::strerror(errno);
}

// Opens a file given with option for reading; MqttSetupError naming the option, the file and the
// reason when it cannot be opened or is a folder (which opens, then fails at the first read).
std::ifstream openGivenFile(const std::string& option, const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw MqttSetupError(option + " " + path + ": " + systemReason());
    // With an error_code, a check that fails returns false instead of throwing a filesystem
    // exception, so callers only have MqttSetupError to expect from here.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw MqttSetupError(option + " " + path + ": is a folder, not a file");
    return file;
}

// The system's own trusted certificates, for mqtts:// without a CA file of its own.
constexpr const char* kSystemCertificates = "/etc/ssl/certs";

// The broker address without its mqtt:// or mqtts:// in front (tls set for mqtts://).
// MqttSetupError for another scheme, a user in the address, or a path after it.
std::string_view withoutScheme(std::string_view text, bool& tls)
{
    const std::string usage = ": give HOST[:PORT], mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        return text;
    const std::string_view scheme = text.substr(0, schemeEnd);
    if (scheme != "mqtt" && scheme != "mqtts")
        throw MqttSetupError("--mqtt " + std::string(text) + usage);
    // Only a given scheme writes tls; an address without one has returned above with the caller's
    // value untouched.
    tls = scheme == "mqtts";
    std::string_view rest = text.substr(schemeEnd + 3);
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos)
        throw MqttSetupError("--mqtt " + std::string(text)
                             + ": give the user with --mqtt-user and the password with --mqtt-password-file");
    if (rest.find('/') != std::string_view::npos)
        throw MqttSetupError("--mqtt " + std::string(text) + usage + " (no path)");
    return rest;
}

// What packlog's HTTP listening host is, as far as a phone elsewhere on the network goes.
enum class ListenKind { Loopback, Everywhere, Address, Name };

ListenKind listenKind(const std::string& host)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const std::uint32_t address = ntohl(v4.s_addr);
        if (address == INADDR_ANY)
            return ListenKind::Everywhere;
        return address >> 24 == 127 ? ListenKind::Loopback : ListenKind::Address;
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6))
            return ListenKind::Everywhere;
        const bool mappedLoopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&v6) || mappedLoopback ? ListenKind::Loopback : ListenKind::Address;
    }
    // Names are compared, not resolved: one that points to a loopback address is still a Name.
    return host == "localhost" ? ListenKind::Loopback : ListenKind::Name;
}

} // namespace

// The fields are bound by reference and written when the app parses, so `options` must still exist
// then.
void addMqttOptions(CLI::App& app, MqttOptions& options)
{
    app.add_option("--mqtt", options.broker,
                   "Publish every unit to this MQTT broker (port 1883; 8883 with --mqtt-cafile); "
                   "mqtts:// talks TLS, trusting the system's certificates")
        ->option_text("[mqtt[s]://]HOST[:PORT]");
    app.add_option("--bank", options.bank, "The bank's name in MQTT topics: letters, digits, _ and - (default bank1)")
        ->option_text("NAME");
    app.add_option("--mqtt-user", options.user, "User name at the MQTT broker")->option_text("USER");
    app.add_option("--mqtt-password-file", options.passwordFile,
                   "File holding the MQTT password (one final line end is not part of it)")
        ->option_text("FILE");
    app.add_option("--mqtt-cafile", options.cafile, "CA certificate: talk TLS to the MQTT broker")->option_text("FILE");
    app.add_option("--publish-every", options.publishEvery,
                   "Send unit and bank states to MQTT at most every S seconds (default "
                       + std::to_string(kMqttPublishEverySeconds)
                       + "; 0: every sweep); a change of a unit's state, warnings or errors goes at once")
        ->option_text("S")
        ->check([](const std::string& text) -> std::string {
            // An empty string tells CLI11 that the value is accepted. from_chars also reads "inf"
            // and "nan", so the test for a finite value and the range are left to
            // mqttSettingsFrom.
            double seconds = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            return error == std::errc() && end == text.data() + text.size() ? "" : "'" + text + "' is not a number";
        });
}

void parseBrokerAddress(std::string_view text, int defaultPort, std::string& host, int& port)
{
    const std::string whole(text);
    port = defaultPort;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // A closing bracket at position 1 means empty brackets. Otherwise the host is stored
        // without them: "[::1]:1884" gives "::1" and 1884, and brokerName puts them back.
        if (close == std::string_view::npos || close == 1)
            throw MqttSetupError("--mqtt " + whole + ": an IPv6 address needs its closing ]");
        host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return;
        if (!rest.starts_with(':'))
            throw MqttSetupError("--mqtt " + whole + ": expected :PORT after the ]");
        port = parsePort(rest.substr(1), text);
        return;
    }
    // "broker:1884" has its first and last colon both at 6 and is split there; "::1" has them at 0
    // and 1, so it stays whole and keeps the default port.
    const auto colon = text.rfind(':');
    // More than one colon without brackets: a bare IPv6 address, no port.
    if (colon == std::string_view::npos || text.find(':') != colon) {
        host = whole;
    } else {
        host = std::string(text.substr(0, colon));
        port = parsePort(text.substr(colon + 1), text);
    }
    if (host.empty())
        throw MqttSetupError("--mqtt " + whole + ": the broker's host name is missing");
}

bool isTopicSafeName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (const char c : name) {
        // Explicit ranges do not vary with the locale as isalnum does. They shut out /, + and #,
        // which separate levels or act as wildcards in MQTT topics.
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!safe)
            return false;
    }
    return true;
}

std::string readPasswordFile(const std::string& path, const MqttWarn& warn)
{
    std::ifstream file = openGivenFile("--mqtt-password-file", path);
    std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw MqttSetupError("--mqtt-password-file " + path + ": " + systemReason());
    // An editor's final line end is not part of the password; anything before it is.
    if (password.ends_with('\n'))
        password.pop_back();
    // Has to follow the line feed's removal for a CRLF ending to go whole: "secret\r\n" becomes
    // "secret", while "secret\n\n" keeps one line feed.
    if (password.ends_with('\r'))
        password.pop_back();
    if (password.empty())
        throw MqttSetupError("--mqtt-password-file " + path + ": the file is empty");
#ifndef _WIN32
    // A warning, not a refusal: group-readable secrets are a deliberate setup on some systems.
    struct stat status {};
    // One group or other permission bit is enough: mode 0640 warns, 0600 does not. A failing stat
    // only skips the warning, and `warn` may be empty.
    if (::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && warn)
        warn("mqtt: the password file " + path + " may be read by other users (chmod 600 it)");
#endif
    return password;
}

std::optional<MqttSettings> mqttSettingsFrom(const MqttOptions& options, const MqttWarn& warn)
{
    if (!options.broker) {
        // publishEvery is tested for being given, not for its value, so --publish-every 0 counts.
        // --bank is not in this list: its field holds a default even when the option is absent.
        const bool mqttOnly = !options.user.empty() || !options.passwordFile.empty() || !options.cafile.empty()
                           || options.publishEvery;
        if (mqttOnly)
            throw MqttSetupError(
                "--mqtt-user, --mqtt-password-file, --mqtt-cafile and --publish-every need --mqtt HOST[:PORT]");
        return std::nullopt;
    }
    if (options.broker->find_first_not_of(" \t") == std::string::npos)
        throw MqttSetupError("--mqtt '" + *options.broker
                             + "': the broker's address is empty; give HOST[:PORT], or leave --mqtt out to run without MQTT");
    MqttSettings settings;
    bool tls = !options.cafile.empty();
    const std::string_view address = withoutScheme(*options.broker, tls);
    parseBrokerAddress(address, tls ? kMqttTlsPort : kMqttPort, settings.host, settings.port);
    if (!isTopicSafeName(options.bank))
        throw MqttSetupError("--bank " + options.bank +
                             ": use 1 to 64 letters, digits, _ or - (it becomes part of MQTT topics)");
    settings.bank = options.bank;
    if (options.publishEvery) {
        const double seconds = *options.publishEvery;
        // NaN passes both comparisons, so isfinite has to catch it. The limit also bounds the
        // conversion below to 3,600,000 ms.
        if (!std::isfinite(seconds) || seconds < 0 || seconds > kMqttMostPublishEverySeconds)
            throw MqttSetupError("--publish-every " + numberText(seconds) + ": give 0 to "
                                 + numberText(kMqttMostPublishEverySeconds) + " seconds");
        // Rounded to whole milliseconds: 2.5 becomes 2500, and anything under half a millisecond
        // becomes 0, which means every sweep.
        settings.publishEvery = std::chrono::milliseconds(std::llround(seconds * 1000));
    }
    if (!options.passwordFile.empty() && options.user.empty())
        throw MqttSetupError("--mqtt-password-file needs --mqtt-user: MQTT sends no password without a user name");
    if (!options.user.empty())
        settings.user = options.user;
    if (!options.passwordFile.empty())
        settings.password = readPasswordFile(options.passwordFile, warn);
    if (!options.cafile.empty()) {
        // Opened only to prove that it can be, and closed again at once; the settings keep the
        // path, and the contents are not looked at here.
        openGivenFile("--mqtt-cafile", options.cafile);
        settings.cafile = options.cafile;
    } else if (tls) {
        // At most one of cafile and capath is set; with neither, the connection uses no TLS.
        settings.capath = kSystemCertificates;
    }
    return settings;
}

std::string brokerName(const MqttSettings& settings)
{
    const bool ipv6 = settings.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + settings.host + "]" : settings.host) + ":" + std::to_string(settings.port);
}

std::optional<std::string> pageUrlFor(const std::string& listenHost, int port, bool tls,
                                      const std::vector<std::string>& hostNames)
{
    const ListenKind kind = listenKind(listenHost);
    std::string host;
    // Comes before the host names, so a name given with --http-host yields no address while the
    // server listens on loopback only.
    if (kind == ListenKind::Loopback)
        return std::nullopt;
    if (!hostNames.empty())
        host = hostNames.front();
    else if (kind == ListenKind::Address)
        host = listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost;
    else
        // Every address, or a name the server does not answer to (only IP addresses, localhost
        // and --http-host names pass its Host check).
        return std::nullopt;
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

} // namespace zelk::packlog
