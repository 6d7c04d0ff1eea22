// The signing of cursors and versions under an explicit key. Internal to
// core/workspace: the tests use it to stand in for another process's key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn::workspace::internal {

std::string referenceWithKey(std::string_view key, std::initializer_list<std::string_view> parts);
// cursor() under the given page key.
std::string cursorWithKey(std::string_view pageKey, std::string_view key, int64_t offset, int64_t expiry);

}  // namespace zarn::workspace::internal
