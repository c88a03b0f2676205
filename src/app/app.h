#pragma once

namespace polanvik::app {

// The whole program: start-up, serving until SIGINT/SIGTERM, shutdown. Returns
// only through process exit.
int Run(int argc, char** argv);

}  // namespace polanvik::app
