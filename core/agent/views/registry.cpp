/*
 * Issues view tokens, resolves them again and meters previews, with all state behind one mutex.
 * remember() derives a token from the reference's fields and files the entry at the front of a
 * recency list that a hash map indexes; lookup() finds it there, checks scope, class and age, and
 * moves it to the front. Age alone removes no entry; only a full registry does. startPreview() and
 * finishPreview() must be paired, because the first sets a flag that refuses further previews
 * until the second clears it.
 */
#include "core/agent/views/registry.h"

#include "core/agent/views/errors.h"
#include "core/agent/views/view_text.h"
#include "core/base/crypto.h"
#include "core/base/encoding.h"

namespace zarn::agent {
namespace json = base::json;

std::string viewHash(std::string_view bytes) {
  return base::Base64UrlEncode(base::DigestBytes(base::Sha256(bytes)));
}

std::string messageVersion(const json::Object& message) {
  base::Sha256Hasher h;
  h.Update(viewJson(message));
  h.Update("\n");
  return base::Base64UrlEncode(base::DigestBytes(h.Finish()));
}

std::string controlsVersion(const json::Object& record, std::string_view controlsJson) {
  const json::Value* turn = json::Find(&record, "turnId");
  const json::Value* status = json::Find(&record, "status");
  return base::hashFields({turn != nullptr && turn->is_string() ? json::str(turn) : "",
                           status != nullptr && status->is_string() ? json::str(status) : "",
                           viewHash(controlsJson)});
}

std::string ViewRegistry::remember(std::string_view scope, std::string_view kind,
                                   std::string_view native, std::string_view turn,
                                   std::string_view id, std::string_view version, bool enrich,
                                   bool deferUploads) {
  std::string token = base::hashFields({scope, kind, native, turn, id, version});
  if (kind == kKindControls) {
    // For other kinds the flags stay out of the token, so issuing again with other flags
    // overwrites the stored ones.
    token = base::hashFields({token, enrich ? "true" : "false", deferUploads ? "true" : "false"});
  }
  viewEntry entry{
      token,
      viewRef{std::string(scope), std::string(kind), std::string(native), std::string(turn),
              std::string(id), std::string(version), enrich, deferUploads},
      {}};
  base::MutexLock lock(mu_);
  entry.last = clock_.Now();
  if (auto it = entries_.find(token); it != entries_.end()) {
    // splice relinks the node without invalidating its iterator, so the map entry stays correct.
    recent_.splice(recent_.begin(), recent_, it->second);
    *it->second = std::move(entry);
    return token;
  }
  if (entries_.size() >= kMaxViewTokens) {
    // The map entry must go first: its key is read from the node that pop_back destroys.
    entries_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(std::move(entry));
  entries_.emplace(token, recent_.begin());
  return token;
}

base::Result<viewRef> ViewRegistry::lookup(std::string_view token, std::string_view scope,
                                           bool history) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return errViewChanged;
  viewEntry& e = *it->second;
  const base::TimePoint now = clock_.Now();
  // At exactly 600 s an entry is already refused. It stays stored, and issuing it again revives
  // it.
  if (e.ref.scope != scope || (e.ref.kind == kKindHistory) != history ||
      now - e.last >= kViewIdle) {
    return errViewChanged;
  }
  e.last = now;
  recent_.splice(recent_.begin(), recent_, it->second);
  return e.ref;
}

bool ViewRegistry::startPreview() {
  base::MutexLock lock(mu_);
  if (previewing_) return false;
  const base::TimePoint now = clock_.Now();
  if (!started_ || now - *started_ >= kPreviewWindow) {
    started_ = now;
    used_ = 0;
  }
  // Ten charges make 245,760; an eleventh would reach 270,336, above 262,144.
  if (used_ + kPreviewCharge > kPreviewAllowance) return false;
  previewing_ = true;
  used_ += kPreviewCharge;
  return true;
}

void ViewRegistry::finishPreview() {
  base::MutexLock lock(mu_);
  previewing_ = false;
}

size_t ViewRegistry::sizeForTesting() {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace zarn::agent
