#pragma once
// How packlog serves HTTP: where it listens, which host names it answers to, and the web
// configuration file (TLS and basic-auth users, in the form Prometheus exporters read). All of
// it is checked at start, before anything is created, so a mistake stops the program with a
// message naming the option or file.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace zelk::packlog {

// A listening address that cannot be had, a bad --http or --http-host value, or a web
// configuration that cannot be used; the message names the option or file and the reason.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8485;
};

// "ADDR:PORT", "[v6-address]:PORT"; PORT 0 takes any free port. HttpError naming the text and
// what is wrong with it.
ListenAddress parseListenAddress(std::string_view text);

// The options as given on the command line, before they are checked.
struct HttpOptions {
    std::string listen = "127.0.0.1:8485";
    std::vector<std::string> hostNames;
    std::string webConfig;
};

// Adds --http, --http-host (repeatable) and --web-config to `app`, filling `options`.
void addHttpOptions(CLI::App& app, HttpOptions& options);

// What the web configuration file asks for.
struct WebConfig {
    std::string certFile; // TLS when both are set (paths as given, relative to the file's folder)
    std::string keyFile;
    std::map<std::string, std::string> users; // basic auth when not empty: name to bcrypt hash
    std::vector<std::string> warnings;        // what works but is likely not meant, each a line
};

// Reads a web configuration file: YAML with `tls_server_config: {cert_file, key_file}` and
// `basic_auth_users: {NAME: BCRYPT-HASH}`. HttpError naming the file and what is wrong:
// keys packlog does not know (a setting meant for security is never ignored), a folder or FIFO
// in place of a file, a user named twice, a hash that is no whole bcrypt hash of cost 4 to 14.
// An empty file or user list, and a key file others may read, are warnings.
WebConfig readWebConfig(const std::string& path);

// A server's certificate chain and private key, as PEM text.
struct TlsCredentials {
    std::string certificate;
    std::string key;
};

// The certificate chain and key read and checked to belong together, or HttpError naming the
// file and the TLS library's reason.
TlsCredentials readTlsCredentials(const std::string& certFile, const std::string& keyFile);

struct HttpSettings {
    ListenAddress address;
    std::vector<std::string> hostNames; // lower case
    std::map<std::string, std::string> users;
    std::optional<TlsCredentials> tls; // serve HTTPS (TLS 1.2 or later) when set
    std::vector<std::string> warnings; // the web configuration's, for the program to say
};

// The checked settings. HttpError for a bad address, host name or web configuration.
HttpSettings httpSettingsFrom(const HttpOptions& options);

} // namespace zelk::packlog
