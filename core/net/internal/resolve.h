// Name lookup for the dial. A lookup runs on one process-wide resolver
// thread, so that a caller whose context ends returns at once while a slow
// system lookup finishes (and is dropped) in the background.
//
// Thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"

namespace zarn::net::internal {

// The endpoints of host:port; an address literal is returned as it is.
// Errors: kErrDial, kErrTimeout at the deadline, the context's error.
base::Result<std::vector<boost::asio::ip::tcp::endpoint>> Resolve(const base::Context& ctx,
                                                                  base::TimePoint deadline,
                                                                  const std::string& host,
                                                                  uint16_t port);

}  // namespace zarn::net::internal
