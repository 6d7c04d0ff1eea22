/*
 * Answers page requests from memory. Construction rewrites index.html once, putting the marker and
 * the runtime preload after its first head tag, and keeps the result. Serving then picks the
 * rewritten page, the built-in runtime script or a file looked up in the tree, in that order. All
 * three go through one reply builder that adds the headers and cuts out a requested byte range.
 * Serving changes no member, so it takes no lock; the tree callback must itself bear concurrent
 * calls.
 */
#include "apps/desktop/assets.h"

#include <charconv>

namespace zarn::desktop {
namespace {

constexpr std::string_view kHead = "<head>";

// The runtime the page imports; its ready notice lets the host show the window.
#if defined(_WIN32)
constexpr std::string_view kRuntime = R"JS(const host = window.chrome && window.chrome.webview;
if (!host) throw new Error('no desktop binding');
const waiting = new Map();
let seq = 0;
host.addEventListener('message', (e) => {
  const m = e.data;
  const w = m && waiting.get(m.seq);
  if (w) { waiting.delete(m.seq); w(m.answer); }
});
const runtime = Object.freeze({
  call: (id, op, params) => new Promise((resolve) => {
    const n = ++seq;
    waiting.set(n, resolve);
    host.postMessage({ id, seq: n, op, params });
  }),
});
window.zarnRuntime = runtime;
host.postMessage({ ready: true });
export default runtime;
)JS";
#else
// Here call returns whatever postMessage returns, so this variant keeps no sequence numbers and no
// map of waiting calls. The ready notice goes out only after zarnRuntime is set on the window.
constexpr std::string_view kRuntime = R"JS(const handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.zarnCall) throw new Error('no desktop binding');
const runtime = Object.freeze({
  call: (id, op, params) => handlers.zarnCall.postMessage([id, op, params]),
});
window.zarnRuntime = runtime;
handlers.zarnReady.postMessage('ready');
export default runtime;
)JS";
#endif

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against size; false when
// the header is unusable (served whole) and unsatisfiable set when no byte
// of it exists.
bool parseRange(std::string_view h, size_t size, size_t& from, size_t& to, bool& unsatisfiable) {
  unsatisfiable = false;
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return false;
  h.remove_prefix(6);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  auto num = [](std::string_view t, size_t& out) {
    if (t.empty()) return false;
    // from_chars accepts no minus sign for an unsigned type and reports overflow; requiring p at
    // the end rejects trailing text. So "bytes=--3" and "bytes=1x-" are unusable.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  size_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return false;
    // A suffix of zero bytes, or any suffix of an empty file, selects nothing. Leaving here also
    // keeps size - 1 below from wrapping.
    if (y == 0 || size == 0) { unsatisfiable = true; return true; }
    // With size 10, "-3" gives 7 to 9, and "-20" gives the whole file, 0 to 9.
    from = y >= size ? 0 : size - y;
    to = size - 1;
    return true;
  }
  if (!num(a, x)) return false;
  if (!b.empty() && (!num(b, y) || y < x)) return false;
  if (x >= size) { unsatisfiable = true; return true; }
  from = x;
  // x < size holds here, so size is at least 1. With 10 bytes, "8-100" is cut to 8 to 9.
  to = b.empty() || y >= size ? size - 1 : y;
  return true;
}

AssetReply body(std::string_view data, std::string_view type, const AssetRequest& req, bool noStore) {
  AssetReply r;
  r.headers.emplace_back("Content-Type", std::string(type));
  if (noStore) r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  size_t from = 0, to = 0;
  bool unsatisfiable = false;
  if (!req.range.empty() && parseRange(req.range, data.size(), from, to, unsatisfiable)) {
    if (unsatisfiable) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
      return r;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(data.size()));
    // Both ends are inclusive, hence the + 1: 2 to 4 is three bytes.
    r.body.assign(data.substr(from, to - from + 1));
    return r;
  }
  // Reached without a Range header or with an unusable one: the status stays 200 and the whole
  // body goes out.
  r.body.assign(data);
  return r;
}

}  // namespace

std::string_view contentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},               {".json", "application/json"},
      {".png", "image/png"},                   {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (endsWith(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::string_view pageRuntimeScript() { return kRuntime; }

DesktopAssets desktopAssets(FileTree tree) {
  DesktopAssets a;
  a.tree_ = std::move(tree);
  if (auto index = a.tree_("index.html")) {
    size_t at = index->find(kHead);
    if (at != std::string_view::npos) {
      at += kHead.size();
      // The position is now just past the tag: in "<html><head><title>" it is found at 6 and moved
      // to 12, so the injection comes first in the head.
      a.page_.assign(index->substr(0, at));
      a.page_ += "<meta name=\"zarn-desktop\" content=\"";
      a.page_ += kShellMarker;
      a.page_ += "\"><link rel=\"modulepreload\" href=\"";
      a.page_ += kRuntimePath;
      a.page_ += "\">";
      a.page_.append(index->substr(at));
    }
  }
  return a;
}

AssetReply DesktopAssets::serve(const AssetRequest& req) const {
  if (!page_.empty() && (req.path == "/" || req.path == "/index.html")) {
    return body(page_, "text/html; charset=utf-8", req, true);
  }
  // Checked before the tree, so a tree file of the same name cannot replace the runtime.
  if (req.path == kRuntimePath) return body(kRuntime, "text/javascript; charset=utf-8", req, false);
  std::string_view path = req.path;
  if (path == "/") path = "/index.html";
  // Paths are names in the tree: nothing may climb out of it.
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string_view::npos ||
      path.find("/./") != std::string_view::npos || endsWith(path, "/..") || endsWith(path, "/.")) {
    return AssetReply{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  }
  auto data = tree_(path.substr(1));
  if (!data) return AssetReply{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  return body(*data, contentType(path), req, false);
}

}  // namespace zarn::desktop
