/*
 * Answers lookups over a constant table of path and data pairs by linear scan, returning views
 * rather than copies.
 */
#include "web/embedded.h"

#include <cstddef>

namespace zarn::web {
namespace internal {
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;
}  // namespace internal

std::optional<std::string_view> embeddedFile(std::string_view path) {
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) {
    // The match is exact; an empty file gives an empty view, which differs from nullopt.
    if (internal::kEmbeddedFiles[i].path == path) return internal::kEmbeddedFiles[i].data;
  }
  return std::nullopt;
}

std::vector<std::string_view> embeddedPaths() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) out.push_back(internal::kEmbeddedFiles[i].path);
  return out;
}

}  // namespace zarn::web
