// The PC side of the remote-access test: the real `zarn --background`,
// reached as the desktop window reaches it, over the instance pipe (the
// first call starts it on demand).
//
//   Pc pc(app);
//   auto settings = pc.Local("settings", {});
#pragma once

#include <string>

#include <boost/json.hpp>

#include "apps/desktop/app.h"
#include "apps/desktop/pipe_client.h"
#include "core/base/error.h"

namespace zarn::e2e {

class Pc {
 public:
  explicit Pc(desktop::App& app) : app_(app) {}
  base::Result<boost::json::value> Local(const std::string& op, const boost::json::object& params) {
    desktop::reply r = desktop::forward(app_, op, params);
    if (!r.error.empty()) return base::Error(r.error);
    return r.data.value_or(boost::json::value(nullptr));
  }

 private:
  desktop::App& app_;
};

}  // namespace zarn::e2e
