/*
 * Turns the HTTP options of the command line into checked settings, or throws HttpError.
 * httpSettingsFrom drives the work: it parses the listening address, checks the host names and,
 * when a web configuration is named, reads its YAML and then the TLS files it points to. Failures
 * reported by yaml-cpp and GnuTLS become HttpError on the way, while settings that work but look
 * unintended are collected as warnings. No state is kept between calls.
 */
#include "packlog/http/http_settings.h"

#include "packlog/http/request_guard.h"

#include <CLI/CLI.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zelk::packlog {
namespace {

// Takes text only when the whole of it is a number: from_chars stops at the first character it
// cannot use, so "80x" leaves end short and is refused. A number too large for Number is an error,
// not a wrapped value. A signed Number may come out negative, so callers check the range.
template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The keys a web configuration may hold, at the top and under tls_server_config.
constexpr std::string_view kTopKeys[] = {"tls_server_config", "basic_auth_users"};
constexpr std::string_view kTlsKeys[] = {"cert_file", "key_file"};

// Throws at the first key that is not in known, so a misspelt basic_auth_user stops the start
// instead of leaving the server without a password. A section with nothing under it is null, not a
// map, and is refused too.
template <std::size_t N>
void refuseUnknownKeys(const YAML::Node& map, const std::string& where, const std::string_view (&known)[N])
{
    if (!map.IsMap())
        throw HttpError(where + ": expected a map of keys");
    for (const auto& entry : map) {
        const std::string key = entry.first.as<std::string>();
        if (std::find(std::begin(known), std::end(known), key) == std::end(known))
            throw HttpError(where + ": '" + key + "' is not a setting packlog knows (it reads tls_server_config: "
                            "cert_file, key_file, and basic_auth_users)");
    }
}

// A path in the file, relative to the file's own folder as exporters read it.
std::string besideFile(const std::string& file, const std::string& path)
{
    const std::filesystem::path given(path);
    if (given.is_absolute())
        return path;
    // For /etc/packlog/web.yml, tls/cert.pem becomes /etc/packlog/tls/cert.pem.
    return (std::filesystem::path(file).parent_path() / given).string();
}

// The highest bcrypt cost accepted: each step doubles the time of every check of a password, and
// a check cannot be stopped once it runs (cost 31 kept a core busy past any stop).
constexpr int kHighestBcryptCost = 14;
constexpr int kLowestBcryptCost = 4;

// Why hash is no bcrypt hash packlog takes; empty when it is one: "$2a$", "$2b$" or "$2y$", a
// cost of two digits, "$", then 53 characters of bcrypt's alphabet (salt and digest).
std::string bcryptHashProblem(const std::string& hash)
{
    constexpr std::string_view kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
        return "expected a bcrypt hash ($2y$...), such as htpasswd -nbB makes";
    // Each prefix is four characters long, so the cost sits at positions 4 and 5, the '$' at 6 and
    // the rest from 7: 7 + 53 = 60. The size is tested first, which keeps the indexing inside the
    // text.
    int cost = 0;
    if (hash.size() != 60 || hash[6] != '$' || !parseWhole(std::string_view(hash).substr(4, 2), cost) ||
        hash.find_first_not_of(kAlphabet, 7) != std::string::npos)
        return "the bcrypt hash is cut short or damaged (expected 60 characters: $2y$, the cost, $, then 53 of "
               "./A-Za-z0-9)";
    // "-5" also parses as a two-character number and is refused by this range.
    if (cost < kLowestBcryptCost || cost > kHighestBcryptCost)
        return "the bcrypt hash has cost " + std::to_string(cost) + "; packlog takes " +
               std::to_string(kLowestBcryptCost) + " to " + std::to_string(kHighestBcryptCost) +
               " (each step doubles the time of every check of a password)";
    return {};
}

// What kind of thing other than a regular file is at path ("a folder", "a FIFO"); empty for a
// regular file, or for nothing at all (the reader says it is missing).
std::string notARegularFile(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_type type = fs::status(path, error).type();
    switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    default: return {};
    }
}

// HttpError unless path (what: how the message names it) is a regular file or missing.
void refuseOddFile(const std::string& what, const std::string& path)
{
    if (const std::string kind = notARegularFile(path); !kind.empty())
        throw HttpError(what + ": is " + kind + ", not a file");
}

// A whole file's text; HttpError naming the setting and the system's reason when it cannot be read.
std::string fileText(const std::string& setting, const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf()))
        throw HttpError("--web-config: " + setting + " " + path + ": cannot be read: " + std::strerror(errno));
    return text.str();
}

// A view of text for GnuTLS, without a copy: text must outlive the datum and stay unchanged. The
// datum's pointer is not const, hence the casts.
gnutls_datum_t datumOf(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

} // namespace

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8485" gives
// host ::1 and port 8485. "[::1]" alone is refused, since "1]" after its last colon is no port.
// Whether the host is a real address is not checked here.
ListenAddress parseListenAddress(std::string_view text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw HttpError("--http '" + std::string(text) + "': expected ADDRESS:PORT");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    ListenAddress address;
    if (host.empty())
        throw HttpError("--http '" + std::string(text) + "': the address is missing (127.0.0.1 for this machine only)");
    address.host = host;
    if (!parseWhole(text.substr(colon + 1), address.port) || address.port < 0 || address.port > 65535)
        throw HttpError("--http '" + std::string(text) + "': the port must be a number from 0 to 65535");
    return address;
}

// CLI11 keeps references to these fields and writes them while it parses, so options must outlive
// the parse. An option that is not given leaves its field at the default.
void addHttpOptions(CLI::App& app, HttpOptions& options)
{
    app.add_option("--http", options.listen,
                   "Where to serve HTTP (default 127.0.0.1:8485, this machine only; port 0: any free)")
        ->option_text("ADDR:PORT");
    app.add_option("--http-host", options.hostNames,
                   "Also answer requests for this host name (besides IP addresses and localhost); repeatable")
        ->option_text("NAME");
    app.add_option("--web-config", options.webConfig,
                   "TLS certificate and basic-auth users, in the Prometheus exporters' web configuration format; "
                   "read again on SIGHUP")
        ->option_text("FILE");
}

WebConfig readWebConfig(const std::string& path)
{
    const std::string where = "--web-config " + path;
    // A FIFO would hold the start for ever, a folder gives the YAML reader's own words.
    refuseOddFile(where, path);
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        // BadFile derives from YAML::Exception, so it has to be caught first.
        throw HttpError(where + ": cannot be read: " + std::strerror(errno));
    } catch (const YAML::Exception& error) {
        throw HttpError(where + ": " + error.what());
    }
    WebConfig config;
    // An empty file loads as a null node, which refuseUnknownKeys would reject as no map, so it is
    // handled before.
    if (root.IsNull()) {
        config.warnings.push_back(where + ": the file is empty: no TLS and no users, every request is served");
        return config;
    }
    // A value of the wrong shape, such as a list for cert_file, makes as<std::string>() throw a
    // YAML exception, which the catch below turns into HttpError. An HttpError thrown inside
    // passes that catch unchanged.
    try {
        refuseUnknownKeys(root, where, kTopKeys);
        if (const YAML::Node tls = root["tls_server_config"]) {
            refuseUnknownKeys(tls, where + ": tls_server_config", kTlsKeys);
            const YAML::Node cert = tls["cert_file"];
            const YAML::Node key = tls["key_file"];
            // One path without the other is refused, so httpSettingsFrom may take a certFile that
            // is not empty to mean that both are set.
            if (!cert || !key || cert.as<std::string>().empty() || key.as<std::string>().empty())
                throw HttpError(where + ": tls_server_config needs both cert_file and key_file");
            config.certFile = besideFile(path, cert.as<std::string>());
            config.keyFile = besideFile(path, key.as<std::string>());
            // A missing file passes here; readTlsCredentials reports it when it opens the file.
            refuseOddFile(where + ": cert_file " + config.certFile, config.certFile);
            refuseOddFile(where + ": key_file " + config.keyFile, config.keyFile);
#ifndef _WIN32
            // A warning, not a refusal, as for the MQTT password file.
            struct stat status {};
            // One permission bit for group or others is enough: mode 0640 warns, 0600 does not.
            if (::stat(config.keyFile.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
                config.warnings.push_back(where + ": key_file " + config.keyFile +
                                          " may be read by other users (chmod 600 it)");
#endif
        }
        if (const YAML::Node users = root["basic_auth_users"]) {
            if (!users.IsMap())
                throw HttpError(where + ": basic_auth_users: expected user names with their bcrypt hashes");
            for (const auto& entry : users) {
                const std::string name = entry.first.as<std::string>();
                const std::string hash = entry.second.IsScalar() ? entry.second.as<std::string>() : std::string();
                // Basic authentication sends NAME:PASSWORD and BasicAuth::check splits it at the
                // first colon, so a name holding one could never match.
                if (name.empty() || name.find(':') != std::string::npos)
                    throw HttpError(where + ": basic_auth_users: a user name must not be empty or hold ':'");
                // Tested before the assignment below, which would replace the first hash without a
                // word.
                if (config.users.contains(name))
                    throw HttpError(where + ": basic_auth_users: " + name + " is named twice");
                if (const std::string problem = bcryptHashProblem(hash); !problem.empty())
                    throw HttpError(where + ": basic_auth_users: " + name + ": " + problem);
                config.users[name] = hash;
            }
            if (config.users.empty())
                config.warnings.push_back(where + ": basic_auth_users names no user: every request is served "
                                          "without a password");
        }
    } catch (const YAML::Exception& error) {
        throw HttpError(where + ": " + error.what());
    }
    return config;
}

// Checks the certificate, the key and then the pair, so that the message names the file at fault.
// The GnuTLS objects serve these checks alone; what is returned is the same PEM text that was
// checked.
TlsCredentials readTlsCredentials(const std::string& certFile, const std::string& keyFile)
{
    TlsCredentials credentials {fileText("cert_file", certFile), fileText("key_file", keyFile)};
    const gnutls_datum_t certificate = datumOf(credentials.certificate);
    const gnutls_datum_t key = datumOf(credentials.key);
    gnutls_x509_crt_t* chain = nullptr;
    unsigned int length = 0;
    if (const int error = gnutls_x509_crt_list_import2(&chain, &length, &certificate, GNUTLS_X509_FMT_PEM, 0);
        error < 0)
        throw HttpError("--web-config: cert_file " + certFile + ": " + gnutls_strerror(error));
    // The import allocated the certificates and the array that holds them, so both have to be
    // released, the certificates first.
    for (unsigned int i = 0; i < length; ++i)
        gnutls_x509_crt_deinit(chain[i]);
    gnutls_free(chain);
    gnutls_x509_privkey_t privateKey = nullptr;
    gnutls_x509_privkey_init(&privateKey);
    const int keyError = gnutls_x509_privkey_import2(privateKey, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Released before keyError is looked at, so that the throw leaks nothing; pair is treated the
    // same way below.
    gnutls_x509_privkey_deinit(privateKey);
    if (keyError < 0)
        throw HttpError("--web-config: key_file " + keyFile + ": " + gnutls_strerror(keyError));
    gnutls_certificate_credentials_t pair = nullptr;
    gnutls_certificate_allocate_credentials(&pair);
    const int pairError = gnutls_certificate_set_x509_key_mem2(pair, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(pair);
    if (pairError == GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
        throw HttpError("--web-config: key_file " + keyFile + " does not belong to cert_file " + certFile);
    if (pairError < 0)
        throw HttpError("--web-config: cert_file " + certFile + ": " + gnutls_strerror(pairError));
    return credentials;
}

// The first failure ends the checks. Without --web-config, users, tls and warnings stay empty.
HttpSettings httpSettingsFrom(const HttpOptions& options)
{
    HttpSettings settings;
    settings.address = parseListenAddress(options.listen);
    for (const std::string& name : options.hostNames) {
        if (!isHostName(name))
            throw HttpError("--http-host '" + name + "': expected a host name (letters, digits, '-' and '.')");
        // isServedHost lower-cases a request's host but not these names, so they must be stored in
        // lower case to match.
        settings.hostNames.push_back(lowerCase(name));
    }
    if (!options.webConfig.empty()) {
        const WebConfig config = readWebConfig(options.webConfig);
        settings.users = config.users;
        settings.warnings = config.warnings;
        if (!config.certFile.empty())
            settings.tls = readTlsCredentials(config.certFile, config.keyFile);
    }
    return settings;
}

} // namespace zelk::packlog
