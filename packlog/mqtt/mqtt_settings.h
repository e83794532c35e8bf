#pragma once
// What packlog's MQTT publisher needs to know: the broker, the bank's name in the topics, and the
// credentials and TLS trust, checked once at start so that a mistake stops the program with a
// message instead of failing quietly in the background.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace zelk::packlog {

// A bad MQTT option or an unusable password or CA file; the message names the option or file and
// the reason.
class MqttSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where warnings go: one line each, without a line end.
using MqttWarn = std::function<void(std::string_view line)>;

inline constexpr int kMqttPort = 1883;
inline constexpr int kMqttTlsPort = 8883;
inline constexpr int kMqttPublishEverySeconds = 5;
inline constexpr double kMqttMostPublishEverySeconds = 3600;

struct MqttSettings {
    std::string host;
    int port = kMqttPort;
    std::string bank = "bank1";
    std::optional<std::string> user;
    std::optional<std::string> password; // read from a file, never from the command line
    std::optional<std::string> cafile;   // TLS when set
    std::optional<std::string> capath;   // TLS trusting the certificates in this folder when set
    // How long the broker may take to answer a connection (CONNACK) before it is given up.
    std::chrono::milliseconds answerTimeout {15'000};
    // A connection that holds this long is steady: the reconnect delay starts again from 1 s and
    // the next loss is said at once. Until then, losses after the first are said at most this
    // often, with their count, so a broker that keeps dropping the connection fills no log.
    std::chrono::milliseconds steadyAfter {60'000};
    // Unit and bank states go out at most this often (Home Assistant keeps every state it is
    // sent); a unit whose state, warnings or errors changed goes out at once. 0: every sweep.
    std::chrono::milliseconds publishEvery {kMqttPublishEverySeconds * 1000};
    // Filled by the program, not from the MQTT options: packlog's version (the discovery's
    // origin) and the page's address for the devices' link, when a phone can open it.
    std::string softwareVersion;
    std::optional<std::string> pageUrl;
};

// The options as given on the command line, before they are checked.
struct MqttOptions {
    // "HOST[:PORT]", "mqtt://HOST[:PORT]", "mqtts://HOST[:PORT]"; MQTT is off when not given. Given
    // empty (a shell variable that was never set) is a mistake, not a way to turn MQTT off.
    std::optional<std::string> broker;
    std::string bank = "bank1";
    std::string user;
    std::string passwordFile;
    std::string cafile;
    std::optional<double> publishEvery; // seconds
};

// Adds --mqtt, --bank, --mqtt-user, --mqtt-password-file, --mqtt-cafile and --publish-every to
// `app`, filling `options`.
void addMqttOptions(CLI::App& app, MqttOptions& options);

// The checked settings, or nothing when --mqtt was not given. mqtts:// means TLS, trusting the
// system's certificates unless --mqtt-cafile names a CA. MqttSetupError for an empty or bad
// broker address or bank name, a password file that cannot be read or is empty, a password without a
// user, an unreadable CA file, a --publish-every out of range. `warn` gets one line per warning (a password file others may read).
std::optional<MqttSettings> mqttSettingsFrom(const MqttOptions& options,
                                             const MqttWarn& warn);

// "HOST", "HOST:PORT", "[IPv6]:PORT"; the port defaults to `defaultPort`.
// MqttSetupError naming the text and what is wrong with it.
void parseBrokerAddress(std::string_view text, int defaultPort, std::string& host, int& port);

// Whether `name` may stand in a topic and a Home Assistant object id: 1 to 64 characters of
// A-Z, a-z, 0-9, "_" and "-".
bool isTopicSafeName(std::string_view name);

// The password in `path`: its contents less one trailing line end. MqttSetupError naming the
// file and the system's reason, or saying it is empty or a folder. `warn` is told when others may read it.
std::string readPasswordFile(const std::string& path, const MqttWarn& warn);

// "HOST:PORT" as messages show the broker ("[::1]:1883" for IPv6).
std::string brokerName(const MqttSettings& settings);

// The page's address for Home Assistant's device link, from where packlog serves HTTP: a name
// given with --http-host first (the server answers to it, and a phone reaches a name more surely
// than an address that DHCP may change), else the listening IP address. Nothing when it listens
// on loopback only (no phone can open that) or on every address with no name given (which of
// the machine's addresses a phone reaches cannot be known).
std::optional<std::string> pageUrlFor(const std::string& listenHost, int port, bool tls,
                                      const std::vector<std::string>& hostNames);

} // namespace zelk::packlog
