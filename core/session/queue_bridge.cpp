// The narrow queue bridge: see queue_bridge.h for what each way answers.
#include "core/session/internal/queue_bridge.h"

#include "core/base/json.h"
#include "core/session/internal/engine_core.h"
#include "core/session/errors.h"
#include "core/session/internal/native_error.h"

namespace zarn::session {
namespace json = base::json;

base::Result<boost::json::array> nativeQueue(const base::Context&, Client&, const std::string&) {
  return errQueueUnread;
}

bool unsupportedQueue(const base::Error& err) {
  if (base::Is(err, errQueueUnread)) return true;
  const NativeError* ne = nativeErrorOf(err);
  if (ne == nullptr) return false;
  if (ne->Code == -32601) return true;
  return ne->Code == -32600 && ne->Message.find("unknown variant") != std::string::npos &&
         ne->Message.find("thread/queue/list") != std::string::npos;
}

bool registered(Ledger*, const base::Context&, const boost::json::object&, const boost::json::object&) {
  // Nothing is added to Codex's queue yet, so nothing is ours to start.
  return false;
}

base::Result<boost::json::object> EngineCore::enqueueExternal(const base::Context& ctx, const std::shared_ptr<Client>&,
                                                          const boost::json::object&,
                                                          const boost::json::array& input) {
  const boost::json::object* only = input.size() == 1 ? json::object(&input[0]) : nullptr;
  std::shared_ptr<UploadBatch> batch = attachmentsFrom(ctx);
  if (only == nullptr || json::str(only, "type") != "text" || (batch != nullptr && batch->stage)) {
    return errQueueTextOnly;
  }
  return errForeignWriter;
}

base::Result<boost::json::object> EngineCore::startQueued(const base::Context&, const std::shared_ptr<Client>&,
                                                      const boost::json::object&, const std::string&) {
  return errChanged;
}

}  // namespace zarn::session
