#include "packlog/http/server.h"

#include "packlog/http/metrics.h"
#include "packlog/http/unit_json.h"
#include "packlog/readings/time_text.h"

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
    if (!field || !isHistoryField(*field)) {
        result.error = "field: expected one of " + historyFieldList();
        return result;
    }
    query.field = *field;
    query.since = now - kDefaultHistoryMs;
    if (const auto since = parameter("since")) {
        const auto time = parseTimeText(*since);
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
        std::string text = metricsText(sources_.bank());
        if (sources_.store)
            text += storeMetricsText(sources_.store());
        if (sources_.moreMetrics)
            text += sources_.moreMetrics();
        response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/api/units", [this](const httplib::Request&, httplib::Response& response) {
        const BankSnapshot bank = sources_.bank();
        json units = json::array();
        for (const UnitSnapshot& unit : bank.units)
            units.push_back(unitJson(unit, bank.taken));
        sendJson(response, 200, units);
    });
    // The field table, so that the page offers the values this packlog has without a list of
    // its own.
    server_->Get("/api/fields", [](const httplib::Request&, httplib::Response& response) {
        sendJson(response, 200, fieldsJson());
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
