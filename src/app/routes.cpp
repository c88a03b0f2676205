#include "app/core.h"

namespace polanvik::app {

void registerRoutes(Core&, http::Router&) {}

}  // namespace polanvik::app
