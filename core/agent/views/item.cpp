// itemChunk: one chunk of a left-out item, checked against its version.
#include "core/agent/views/errors.h"
#include "core/agent/views/thread_views.h"
#include "core/agent/views/view_text.h"
#include "core/base/encoding.h"

namespace zarn::agent {
namespace json = base::json;

// Serializes the item anew on each call and cuts by byte offset, so chunks join up only while the
// text still has the version held in the token.
base::Result<json::Object> itemChunk(const json::Object& item, const json::Object* view,
                                     int64_t offset, const viewRef& ref) {
  const std::string text = viewJson(item);
  const std::string version =
      view != nullptr ? controlsVersion(*view, text) : viewHash(text + "\n");
  // An offset equal to the size is refused too; the last chunk carries no nextOffset, so a regular
  // reader never asks for it.
  if (version != ref.version || offset < 0 || static_cast<uint64_t>(offset) >= text.size())
    return errViewChanged;
  const size_t start = static_cast<size_t>(offset);
  const size_t end = std::min(text.size(), start + kItemChunk);
  json::Object reply{
      {"chunk", base::Base64Encode(std::string_view(text).substr(start, end - start))}};
  if (end < text.size()) reply["nextOffset"] = static_cast<int64_t>(end);
  return reply;
}

}  // namespace zarn::agent
