#include "packlog/http/server.h"

#include "packlog/http/metrics.h"
#include "packlog/http/unit_json.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zelk::packlog {
namespace {

using nlohmann::json;

// Server threads: a few clients at a time is what a logger on a battery bank sees.
constexpr std::size_t kServerThreads = 4;
constexpr int kDefaultHistoryPoints = 2000;
constexpr int kMostHistoryPoints = 100'000;
constexpr TimeMs kDefaultHistoryMs = 3600'000;

TimeMs systemNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<TimeMs> parseIsoTime(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS[.fff]Z
    if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!parseWhole(text.substr(0, 4), year) || !parseWhole(text.substr(5, 2), month)
        || !parseWhole(text.substr(8, 2), day) || !parseWhole(text.substr(11, 2), hour)
        || !parseWhole(text.substr(14, 2), minute) || !parseWhole(text.substr(17, 2), second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::string_view fraction = text.substr(19, text.size() - 20);
    TimeMs milliseconds = 0;
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2)
            return std::nullopt;
        fraction.remove_prefix(1);
        TimeMs scale = 100;
        for (char digit : fraction) {
            if (digit < '0' || digit > '9')
                return std::nullopt;
            milliseconds += (digit - '0') * scale;
            scale /= 10;
        }
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    return ((days * 24 + hour) * 60 + minute) * 60'000 + second * 1000 + milliseconds;
}

void sendJson(httplib::Response& response, int status, const json& body)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

} // namespace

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

const std::vector<std::string>& historyFields()
{
    static const std::vector<std::string> fields {
        "voltage_v", "current_a",   "power_w",     "soc_pct",  "capacity_ah", "max_capacity_ah",
        "cell_temp_c", "pcb_temp_c", "cell1_mv",   "cell2_mv", "cell3_mv",    "cell4_mv",
        "cell5_mv",  "cell6_mv",    "cell7_mv",
    };
    return fields;
}

std::optional<TimeMs> parseTime(std::string_view text)
{
    if (text.find('-') != std::string_view::npos)
        return parseIsoTime(text);
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0)
        return std::nullopt;
    return static_cast<TimeMs>(seconds * 1000.0);
}

HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now)
{
    HistoryParameters result;
    HistoryQuery query;
    const auto unit = parameter("unit");
    if (!unit || !parseWhole(*unit, query.unit) || query.unit < 1 || query.unit > 16) {
        result.error = "unit: expected a unit number from 1 to 16";
        return result;
    }
    const auto field = parameter("field");
    const auto& fields = historyFields();
    if (!field || std::find(fields.begin(), fields.end(), *field) == fields.end()) {
        std::string names;
        for (const std::string& name : fields)
            names += (names.empty() ? "" : " ") + name;
        result.error = "field: expected one of " + names;
        return result;
    }
    query.field = *field;
    query.since = now - kDefaultHistoryMs;
    if (const auto since = parameter("since")) {
        const auto time = parseTime(*since);
        if (!time) {
            result.error = "since: expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch";
            return result;
        }
        query.since = *time;
    }
    query.maxPoints = kDefaultHistoryPoints;
    if (const auto most = parameter("max_points")) {
        if (!parseWhole(*most, query.maxPoints) || query.maxPoints < 1 || query.maxPoints > kMostHistoryPoints) {
            result.error = "max_points: expected a whole number from 1 to " + std::to_string(kMostHistoryPoints);
            return result;
        }
    }
    result.query = query;
    return result;
}

HttpServer::HttpServer(HttpSources sources)
    : sources_(std::move(sources)), server_(std::make_unique<httplib::Server>())
{
    if (!sources_.clock)
        sources_.clock = systemNow;
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // The library's default adds SO_REUSEPORT, which would let a second logger share the port
    // without a word; an address still in use must be refused.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });

    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(metricsText(sources_.bank()), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/api/units", [this](const httplib::Request&, httplib::Response& response) {
        const BankSnapshot bank = sources_.bank();
        json units = json::array();
        for (const UnitSnapshot& unit : bank.units)
            units.push_back(unitJson(unit, bank.taken));
        sendJson(response, 200, units);
    });
    server_->Get("/api/history", [this](const httplib::Request& request, httplib::Response& response) {
        const HistoryParameters parameters = readHistoryParameters(
            [&request](const char* name) -> std::optional<std::string> {
                if (!request.has_param(name))
                    return std::nullopt;
                return request.get_param_value(name);
            },
            sources_.clock());
        if (!parameters.query) {
            sendJson(response, 400, {{"error", parameters.error}});
            return;
        }
        if (!sources_.history) {
            sendJson(response, 503, {{"error", "no history: packlog runs without a database"}});
            return;
        }
        const HistoryQuery& query = *parameters.query;
        try {
            const HistorySeries series = sources_.history(query);
            sendJson(response, 200, {{"unit", query.unit}, {"field", query.field}, {"t", series.t}, {"v", series.v}});
        } catch (const std::exception& error) {
            sendJson(response, 500, {{"error", std::string("history: ") + error.what()}});
        }
    });
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::listen(const ListenAddress& address)
{
    errno = 0;
    const int port = address.port == 0 ? server_->bind_to_any_port(address.host)
                                       : (server_->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        const int reason = errno;
        throw HttpError("cannot listen on " + address.host + ":" + std::to_string(address.port) + ": "
                        + (reason != 0 ? std::strerror(reason) : "not an address of this machine"));
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return port;
}

void HttpServer::stop()
{
    if (!thread_.joinable())
        return;
    // A stop before the listening thread got going would be missed and leave it running.
    for (int tries = 0; tries < 1000 && !server_->is_running(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
}

} // namespace zelk::packlog
