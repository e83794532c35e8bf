#pragma once
// The checks a request passes before any handler runs: the name it asks for (against DNS
// rebinding) and, when users are configured, its basic-auth credentials; and the size its head
// may take.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

// The request line and all headers together may take this many bytes.
inline constexpr std::size_t kMostRequestHeadBytes = 8192;

// Whether a request whose Host header is `host` (with or without a port) is for us: an IP
// literal, "localhost" or one of `names` (lower case), compared without regard to case.
bool isServedHost(std::string_view host, const std::vector<std::string>& names);

// Whether a numeric address (as inet_ntop writes it) is this machine's loopback: 127.0.0.0/8,
// ::1 or an IPv4-mapped 127 address. Serving anywhere else reaches beyond the machine.
bool isLoopbackAddress(const std::string& ip);

// `text` in ASCII lower case, as host names compare.
std::string lowerCase(std::string_view text);

// A --http-host name: letters, digits, "-" and "." only, 1 to 253 of them.
bool isHostName(std::string_view name);

// Checks basic-auth credentials against bcrypt hashes with the system's crypt(). A credential
// that passed once is remembered (by its SHA-256) so that a scraper does not pay bcrypt's cost
// on every request. Safe to call from several threads.
class BasicAuth {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Whether a password matches a hash; bcrypt through crypt() unless a test gives another.
    using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;
    // `users`: name to bcrypt hash (checked by readWebConfig). `say` gets the line about refused
    // passwords, at most one a minute by `clock` (the steady clock when empty). A user name that
    // does not exist is checked against a stand-in hash of the users' highest cost, made here.
    BasicAuth(std::map<std::string, std::string> users, std::function<void(const std::string&)> say,
              Clock clock = {}, PasswordCheck passwordCheck = {});

    enum class Verdict { Allowed, Missing, Refused };
    // The verdict on an Authorization header's value (empty when there is none); `from` names
    // the client in the message.
    Verdict check(std::string_view authorization, const std::string& from);

private:
    bool verify(const std::string& user, const std::string& password) const;

    std::map<std::string, std::string> users_;
    std::function<void(const std::string&)> say_;
    Clock clock_;
    PasswordCheck passwordCheck_;
    std::string standInHash_;
    std::mutex mutex_;
    std::set<std::string> passed_; // SHA-256 of Authorization values that passed
    std::chrono::steady_clock::time_point lastSaid_ {};
    bool saidOnce_ = false;
    int refusedSinceSaid_ = 0;
};

} // namespace zelk::packlog
