// The update transport and the operations that go through it: `get`, the
// strict HTTPS request bound to the feed's origin; `check`, the fetch and
// acceptance of the declaration; `fetch`, the download into the staging
// folder. Internal to core/update; the product uses `Check` and `Stage`,
// which take the system's root store.
//
// Thread-safe: no state is shared between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/net/http_stream.h"
#include "core/sys/confined.h"
#include "core/update/feed.h"

namespace zarn::update {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kHeaderTimeout{15'000};
inline constexpr size_t kMaxHeaderBytes = 32768;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::minutes kDownloadTimeout{10};

// Runs after the part file is created, before its first byte: folder
// handle, token and the open part file.
using recordFunc = std::function<base::Status(const sys::ConfinedDir& dir, const std::string& token, int part)>;

struct network {
  // PEM roots to trust instead of the system's store; none in the product.
  std::optional<std::string> roots;
  // The wall clock the acceptance checks read.
  const base::Clock* clock = &base::SystemClock();
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;

  // An answer with status 200 and an unencoded body, whose redirects all
  // kept originKey; the caller reads the body.
  base::Result<std::unique_ptr<net::HttpStream>> get(const base::Context& ctx, const std::string& address,
                                                     const std::string& originKey) const;
  base::Result<Release> check(const base::Context& ctx, const Config& cfg) const;
  // The full path of the staged setup program.
  base::Result<std::string> fetch(const base::Context& ctx, const recordFunc& record, const Config& cfg,
                                  const Release& rel) const;
};

}  // namespace zarn::update
