// The asset handler: serves the page's file tree, with the desktop marker
// and the runtime preload injected into index.html.
//
//   DesktopAssets assets = desktopAssets(tree);
//   AssetReply r = assets.serve({"/index.html", "bytes=0-99"});
//
// Thread-safe after construction (read-only).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::desktop {

// The text naming this webview shell that the transport script compares,
// and the path at which the shell serves its page runtime.
#if defined(_WIN32)
inline constexpr std::string_view kShellMarker = "webview2-1";
#else
inline constexpr std::string_view kShellMarker = "webkitgtk-4";
#endif
inline constexpr std::string_view kRuntimePath = "/zarn/runtime.js";

// A file of the tree by its path under the root ("index.html").
using FileTree = std::function<std::optional<std::string_view>(std::string_view path)>;

struct AssetRequest {
  std::string path;   // the URI's path, "/" for the root
  std::string range;  // the Range header, empty when none
};

struct AssetReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class DesktopAssets {
 public:
  AssetReply serve(const AssetRequest& req) const;
  // The page with its injection; empty when index.html is missing or has no "<head>".
  const std::string& injectedPage() const { return page_; }

 private:
  friend DesktopAssets desktopAssets(FileTree tree);
  FileTree tree_;
  std::string page_;
};

DesktopAssets desktopAssets(FileTree tree);

// The content type a path is served with.
std::string_view contentType(std::string_view path);

// The page runtime: the binding and the ready notice.
std::string_view pageRuntimeScript();

}  // namespace zarn::desktop
