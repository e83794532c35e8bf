/*
 * Judges a request by the host it names and by its basic-auth credentials. BasicAuth::check looks
 * up a digest of the authorization value among those that passed before, and only for a new one
 * decodes the user and password and runs the slow bcrypt check. Successes are remembered; refusals
 * are counted and reported at intervals. mutex_ guards that shared memory and the counters, but is
 * not held during the bcrypt check, so that one slow check does not hold up other callers.
 */
#include "packlog/http/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <crypt.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zelk::packlog {
namespace {

constexpr auto kRefusalMessageEvery = std::chrono::minutes(1);
// When this many are held, check empties the whole set; the price is one more bcrypt check for
// each credential still in use.
constexpr std::size_t kMostRememberedCredentials = 64;

// The cost of a bcrypt hash ("$2y$10$..." is 10); 0 when the text is no hash.
int bcryptCost(const std::string& hash)
{
    return hash.size() > 6 && std::isdigit(static_cast<unsigned char>(hash[4])) != 0 &&
                   std::isdigit(static_cast<unsigned char>(hash[5])) != 0
               ? (hash[4] - '0') * 10 + (hash[5] - '0')
               : 0;
}

// A hash of a random password at the highest cost of the users' own: checked for a user that
// does not exist, so that the answer takes as long as for one that does and a name cannot be
// guessed by the time it takes.
std::string standInHash(const std::map<std::string, std::string>& users)
{
    // Starts at bcrypt's lowest cost, so that the salt is valid even if no user's hash yields one.
    int cost = 4;
    for (const auto& [name, hash] : users)
        cost = std::max(cost, bcryptCost(hash));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
        return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r("no user has this password", salt, data.get());
    // crypt_r reports failure by null or by a text starting with '*', so a '$' in front marks a
    // real hash.
    return hash != nullptr && hash[0] == '$' ? std::string(hash) : std::string();
}

// crypt()'s check of password against a bcrypt hash.
bool bcryptMatches(const std::string& password, const std::string& hash)
{
    // crypt_data is large and crypt_r keeps its state in it: one per call.
    auto data = std::make_unique<crypt_data>();
    // crypt_r takes the variant, cost and salt from the front of hash and returns a whole hash, so
    // equal texts mean the password matches.
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    return result != nullptr && hash == result;
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool isIpLiteral(const std::string& text, int family)
{
    std::array<unsigned char, 16> address {};
    return inet_pton(family, text.c_str(), address.data()) == 1;
}

// True for an empty text as well, so isServedHost accepts "localhost:" with nothing after the
// colon.
bool isDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Each character adds 6 bits, and a byte is taken off the top once 8 are there: in "YTpi", 24 and
// 19 make 12 bits, which give 97 ('a') and leave 4; the whole text gives "a:b". A length that is
// no multiple of 4 clears ok but still returns the text, which check uses to name the user.
std::string decodeBase64(std::string_view text, bool& ok)
{
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    ok = text.size() % 4 == 0;
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    for (const char c : text) {
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) {
            ok = false;
            return {};
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// A name from the network as a log line may show it: control bytes and quotes escaped.
std::string shownName(std::string_view text)
{
    std::string shown;
    for (const unsigned char c : text.substr(0, 64)) {
        // The backslash is escaped too, so that a name cannot imitate an escape. Each escape takes
        // 4 characters, and the cut at 64 bytes bounds the result at 256.
        if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}

std::string sha256(std::string_view text)
{
    std::string digest(gnutls_hash_get_len(GNUTLS_DIG_SHA256), '\0');
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data());
    return digest;
}

} // namespace

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isLoopbackAddress(const std::string& ip)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool isHostName(std::string_view name)
{
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.';
    });
}

// Accepts IP addresses, localhost and names, with or without a port; names must be in lower case.
// An IPv6 address needs its brackets: "[::1]:8485" passes, while a bare "::1" is split at its last
// colon into ":" and "1" and refused.
bool isServedHost(std::string_view host, const std::vector<std::string>& names)
{
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && isDigits(rest.substr(1))))
            return false;
        return isIpLiteral(std::string(host.substr(1, close - 1)), AF_INET6);
    }
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (!isDigits(host.substr(colon + 1)))
            return false;
        host = host.substr(0, colon);
    }
    const std::string name = lowerCase(host);
    return isIpLiteral(name, AF_INET) || name == "localhost" || std::find(names.begin(), names.end(), name) != names.end();
}

// standInHash_ is made from users_, as the parameter has been moved from by then, so users_ must
// be declared before it in the class.
BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::function<void(const std::string&)> say,
                     Clock clock, PasswordCheck passwordCheck)
    : users_(std::move(users)), say_(std::move(say)), clock_(std::move(clock)),
      passwordCheck_(std::move(passwordCheck)), standInHash_(users_.empty() ? std::string() : standInHash(users_))
{
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!passwordCheck_)
        passwordCheck_ = bcryptMatches;
}

bool BasicAuth::verify(const std::string& user, const std::string& password) const
{
    const auto found = users_.find(user);
    // Checked all the same for a user that does not exist; crypt() would end a password at a NUL
    // byte ("secret\0junk" passing as "secret"), so one holding it is refused after the check.
    const bool matches = passwordCheck_(password, found != users_.end() ? found->second : standInHash_);
    return found != users_.end() && matches && password.find('\0') == std::string::npos;
}

BasicAuth::Verdict BasicAuth::check(std::string_view authorization, const std::string& from)
{
    constexpr std::string_view kScheme = "Basic ";
    if (authorization.empty())
        return Verdict::Missing;
    const std::string digest = sha256(authorization);
    {
        std::lock_guard lock(mutex_);
        if (passed_.count(digest) != 0)
            return Verdict::Allowed;
    }
    bool decoded = authorization.size() > kScheme.size() && equalNoCase(authorization.substr(0, kScheme.size()), kScheme);
    const std::string pair = decoded ? decodeBase64(trimmed(authorization.substr(kScheme.size())), decoded) : std::string();
    // The first colon ends the name, so a password may hold colons: "ann:a:b" is user ann with
    // password "a:b".
    const std::size_t colon = pair.find(':');
    const std::string user = colon == std::string::npos ? pair : pair.substr(0, colon);
    if (decoded && colon != std::string::npos && verify(user, pair.substr(colon + 1))) {
        std::lock_guard lock(mutex_);
        if (passed_.size() >= kMostRememberedCredentials)
            passed_.clear();
        passed_.insert(digest);
        return Verdict::Allowed;
    }
    std::lock_guard lock(mutex_);
    ++refusedSinceSaid_;
    const auto now = clock_();
    // With refusals at 0, 10, 20 and 70 seconds, the first is reported at once, the next two are
    // only counted, and the fourth reports 3. say_ runs with mutex_ held, so a slow one delays
    // other callers.
    if (!saidOnce_ || now - lastSaid_ >= kRefusalMessageEvery) {
        std::string line = "HTTP: refused the credentials of user '" + shownName(user) + "' from " + from;
        if (refusedSinceSaid_ > 1)
            line += " (" + std::to_string(refusedSinceSaid_) + " refused since the last such message)";
        say_(line);
        saidOnce_ = true;
        lastSaid_ = now;
        refusedSinceSaid_ = 0;
    }
    return Verdict::Refused;
}

} // namespace zelk::packlog
