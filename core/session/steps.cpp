/*
 * Attaches an upload batch or a queue-read record to a context and fetches it back, each setter
 * paired with a getter that uses the same key.
 */
#include "core/session/steps.h"

namespace zarn::session {
namespace {
// The address is the key, not the value: both constants hold 0, but their addresses differ.
const char kAttachmentsKey = 0;
const char kQueueReadKey = 0;
}  // namespace

base::Context WithAttachments(const base::Context& parent, std::shared_ptr<UploadBatch> batch) {
  return base::WithValue(parent, &kAttachmentsKey, std::move(batch));
}

std::shared_ptr<UploadBatch> attachmentsFrom(const base::Context& ctx) {
  return ctx.Value<UploadBatch>(&kAttachmentsKey);
}

base::Context WithQueueRead(const base::Context& parent, std::shared_ptr<QueueRead> read) {
  return base::WithValue(parent, &kQueueReadKey, std::move(read));
}

std::shared_ptr<QueueRead> queueReadFrom(const base::Context& ctx) {
  return ctx.Value<QueueRead>(&kQueueReadKey);
}

}  // namespace zarn::session
