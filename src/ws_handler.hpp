// The bridge's single WebSocket connection: one connection attempt, then the link.
#pragma once

#include <chrono>
#include <string>

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "platform/runtime.hpp"

namespace ws_handler {

// Name resolution, TCP connection and the opening handshake together must finish within this.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Makes one connection attempt to `url` and runs the link until it ends. Logs every outcome and
// reports nothing to the caller; never retries.
boost::asio::awaitable<void> run_ws_link(platform::Handle rt, std::string url, bool read_only);

}  // namespace ws_handler
