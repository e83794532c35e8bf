#pragma once
// The page's routes on packlog's HTTP server: GET / and each of its files.

#include "packlog/http/routes.h"

namespace zelk::packlog {

// Adds a GET route for every path findWebAsset answers.
void addWebRoutes(RouteTable& routes);

} // namespace zelk::packlog
