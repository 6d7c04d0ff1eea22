// The view registry: what each opaque view token of a thread view stands
// for (an older page, a message's full record, the thread's controls), and
// the preview budget.
//
//   std::string t = views.remember(scope, "message", native, turn, id, version, false, false);
//   ZARN_ASSIGN_OR_RETURN(viewRef ref, views.lookup(t, scope, /*history=*/false));
//   if (!views.startPreview()) return errPreviewBusy;   // ... finishPreview()
//
// A token is the hashFields of its fields, so equal fields give the same
// token. It resolves only for the read scope it was issued for, for the
// class asked for (history or not), and within ten minutes of its last
// issue or use. At most 8,192 tokens are held; the least recently used
// makes room. Previews: one at a time, 24 KiB charged each, 256 KiB per
// fixed window of 60 s that starts with its first preview.
//
// Thread-safe; the lock covers only bookkeeping. lookup fails with
// errViewChanged.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/mutex.h"

namespace zarn::agent {

inline constexpr size_t kMaxViewTokens = 8192;
inline constexpr auto kViewIdle = std::chrono::seconds(600);
inline constexpr int64_t kPreviewCharge = 24576;
inline constexpr int64_t kPreviewAllowance = 262144;
inline constexpr auto kPreviewWindow = std::chrono::seconds(60);

inline constexpr std::string_view kKindHistory = "history";
inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kKindControls = "controls";

struct viewRef {
  std::string scope;
  std::string kind;
  std::string native;
  std::string turn;
  std::string id;
  std::string version;
  bool enrich = false;
  bool deferUploads = false;
};

// SHA-256 in base64url without padding (43 characters).
std::string viewHash(std::string_view bytes);
// viewHash of the message's compact JSON followed by a line feed.
std::string messageVersion(const base::json::Object& message);
// hashFields of the record's turnId, its status and viewHash of the
// controls' JSON text.
std::string controlsVersion(const base::json::Object& record, std::string_view controlsJson);

// Thread-safe.
class ViewRegistry {
 public:
  explicit ViewRegistry(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  ViewRegistry(const ViewRegistry&) = delete;
  ViewRegistry& operator=(const ViewRegistry&) = delete;

  std::string remember(std::string_view scope, std::string_view kind, std::string_view native,
                       std::string_view turn, std::string_view id, std::string_view version,
                       bool enrich, bool deferUploads) ZARN_EXCLUDES(mu_);
  base::Result<viewRef> lookup(std::string_view token, std::string_view scope, bool history)
      ZARN_EXCLUDES(mu_);

  bool startPreview() ZARN_EXCLUDES(mu_);
  void finishPreview() ZARN_EXCLUDES(mu_);

  size_t sizeForTesting() ZARN_EXCLUDES(mu_);

 private:
  struct viewEntry {
    std::string key;
    viewRef ref;
    base::TimePoint last;
  };

  const base::Clock& clock_;
  base::Mutex mu_;
  std::list<viewEntry> recent_ ZARN_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<viewEntry>::iterator> entries_ ZARN_GUARDED_BY(mu_);
  bool previewing_ ZARN_GUARDED_BY(mu_) = false;
  std::optional<base::TimePoint> started_ ZARN_GUARDED_BY(mu_);  // none before the first preview
  int64_t used_ ZARN_GUARDED_BY(mu_) = 0;
};

}  // namespace zarn::agent
