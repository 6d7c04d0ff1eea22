// What the background agent hands the session engine: its final steps, the
// attachment hook and the queue-read record, carried as function values
// and context values.
//
// Thread-safe: all of these are plain values; the functions are the
// agent's and say their own thread rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace zarn::session {

// The agent's final step of an executable change: saves the choice in its
// profile. Runs while the engine holds all four of its locks; must not call
// the engine.
using Commit = std::function<base::Status()>;

// The agent's final step of an update-readiness check: true when the update
// may go ahead. Runs at most once per check, with the engine's locks held.
using Proceed = std::function<bool()>;

// The attachment hook of one message: `stage` writes the message's
// attachments and their records; the engine calls it once, after the thread
// is reserved and before the turn is written.
struct UploadBatch {
  std::function<base::Status(const base::Context&)> stage;
};

base::Context WithAttachments(const base::Context& parent, std::shared_ptr<UploadBatch> batch);
std::shared_ptr<UploadBatch> attachmentsFrom(const base::Context& ctx);

// The agent's record for a thread-view read. The agent sets Inline and
// Observe; the engine fills in Check when the queue answer is deferred.
// Check gives the keys to lay over the page's thread record, or an error
// when it has no answer (the thread changed, or the engine is busy): the
// page then keeps its pending queue until it reads again.
struct QueueRead {
  bool Inline = false;
  // Adds the whole milliseconds since start (Unix ms) to the request's
  // "nativeQueueMs" stage.
  std::function<void(int64_t start_ms)> Observe;
  std::function<base::Result<boost::json::object>(const base::Context&)> Check;
};

base::Context WithQueueRead(const base::Context& parent, std::shared_ptr<QueueRead> read);
std::shared_ptr<QueueRead> queueReadFrom(const base::Context& ctx);

// The request parameter `subject`, set by the agent on every call.
inline constexpr const char* kSubjectLocal = "local";
inline std::string remoteSubject(const std::string& device_id, const std::string& login) {
  return "remote/" + device_id + "/" + login;
}

}  // namespace zarn::session
