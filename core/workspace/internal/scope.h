// scopedFile with a memo of the folders one status parse has examined, so
// that a folder shared by many listed paths is inspected once. Internal to
// core/workspace.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/workspace/repository.h"

namespace zarn::workspace::internal {

enum class FolderState { kFolder, kMissing, kRefused };
// By the folder's path relative to the project folder.
using FolderMemo = std::unordered_map<std::string, FolderState>;

// scopedFile(folder, path); memo may be null.
ScopedFile scopedFileIn(std::string_view folder, std::string_view path, FolderMemo* memo);

}  // namespace zarn::workspace::internal
