// Stops the background a benchmark started, whatever way the run ends.
//
//   desktop::App app(...);
//   bench::StopAtEnd stop{app.pipe};
//
// One thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "apps/desktop/pipe_client.h"

namespace zarn::bench {

struct StopAtEnd {
  const std::string& pipe;
  ~StopAtEnd() {
    auto c = sys::LocalConn::Dial(pipe, desktop::kDialLimit);
    if (c.ok()) (void)desktop::exchange(std::move(*c), "shutdown", nullptr, std::chrono::milliseconds(5000));
  }
};

}  // namespace zarn::bench
