#pragma once
// The page's routes on packlog's HTTP server: GET / and each of its files.

namespace httplib {
class Server;
}

namespace zelk::packlog {

// Adds a GET route for every path findWebAsset answers.
void addWebRoutes(httplib::Server& server);

} // namespace zelk::packlog
