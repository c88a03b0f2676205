#pragma once

// The program's threads: one io_context for all network I/O and timers, run by
// a small pool of threads, and a separate pool for blocking work (child
// processes, detection, downloads) that must never hold up an I/O thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace polanvik {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{16};
};

}  // namespace polanvik
