// One instance-pipe exchange whose reply is kept as the background's bytes,
// for the large reads the window passes through without decoding.
// Thread-safe (works on the connection it is given).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apps/desktop/pipe_client.h"

namespace zarn::desktop {

// The reply's JSON text as it came (without the line feed after it).
base::Result<std::string> exchangeBytes(Conn conn, std::string_view op, const json::Object* params,
                                        std::chrono::milliseconds limit);

}  // namespace zarn::desktop
