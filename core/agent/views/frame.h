// Frame building: cuts the session engine's thread record to a frame that
// fits one byte budget (128 KiB for an older page, 24 KiB for a preview or
// a small view, else 64 KiB): a shrunk header, a page of at most 50
// messages (whole, or summaries with a detail token), the newest user and
// assistant messages always in view, a history token for what lies before
// the page, and for fresh first pages the sync feed's members.
//
//   FrameBuilder frames(registry, feed, clean);
//   ZARN_ASSIGN_OR_RETURN(json::Object frame, frames.threadFrame(scope, options,
//   std::move(record)));
//
// The record's message objects are never changed: entries that differ
// from them are copies. Thread-safe (state lives in the registry and the
// feed). Errors: errViewChanged (a record that cannot be paged), errTooLarge
// (nothing fits), or the pre-step's error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/agent/views/registry.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/syncfeed/feed.h"

namespace zarn::agent {

inline constexpr int64_t kHistoryBudget = 131072;
inline constexpr int64_t kSmallBudget = 24576;
inline constexpr int64_t kRegularBudget = 65536;
inline constexpr int64_t kFrameReserve = 2048;
inline constexpr int64_t kMinMessageBudget = 4096;
inline constexpr int64_t kHeaderTextLimit = 512;
inline constexpr int64_t kToolSummaryLimit = 180;
inline constexpr size_t kPageEntries = 50;
inline constexpr size_t kMaxNativeCursor = 4096;
inline constexpr size_t kMaxMessageKey = 1024;

// The upload mask's `clean`: a masked copy of a record or message. Empty
// when there is nothing to mask.
using CleanFn = std::function<base::json::Object(const base::json::Object&)>;

// The members of a record that make its controls, those present, in a new object.
base::json::Object controlsFor(const base::json::Object& record);

// Thread-safe.
class FrameBuilder {
 public:
  FrameBuilder(ViewRegistry& views, syncfeed::Feed& feed, CleanFn clean = nullptr)
      : views_(views), feed_(feed), clean_(std::move(clean)) {}

  // The frame of a record. `options` holds small, cursor, preview,
  // streamId, afterSeq, enrich, syncVersion, nativeCursor (and for inline
  // checks inlineChecks, queueChecked); the pre-step runs after a first
  // page was cut and before the header is measured.
  base::Result<base::json::Object> projectFrame(std::string_view scope,
                                                const base::json::Object& options,
                                                const base::json::Object& record,
                                                const std::function<base::Status()>& preStep) const;
  base::Result<base::json::Object> threadFrame(std::string_view scope,
                                               const base::json::Object& options,
                                               const base::json::Object& record) const {
    return projectFrame(scope, options, record, nullptr);
  }

  base::Result<base::json::Object> viewHeader(std::string_view scope,
                                              const base::json::Object& options,
                                              base::json::Object copy, int64_t budget) const;
  struct page {
    base::json::Array entries;  // oldest first
    size_t before = 0;          // messages before the page's continuous run
  };
  base::Result<page> viewPage(std::string_view scope, std::string_view native,
                              const base::json::Array& messages, int64_t budget,
                              bool history) const;
  base::Result<base::json::Object> viewMessage(std::string_view scope, std::string_view native,
                                               const base::json::Object& message,
                                               int64_t budget) const;

  // The masked copy of a record or message (the value itself without a mask).
  base::json::Object clean(const base::json::Object& o) const { return clean_ ? clean_(o) : o; }

 private:
  ViewRegistry& views_;
  syncfeed::Feed& feed_;
  CleanFn clean_;
};

}  // namespace zarn::agent
