/*
 * Checks the asset handler against small in-memory trees: where the injection lands, which headers
 * a reply carries, how ranges are cut and which paths are refused. One test turns to the embedded
 * front end, because its transport script has to agree with the constants the handler injects. The
 * last test covers the window's navigation rules, which decide whether a link stays in the page,
 * opens outside or does neither.
 */
#include "apps/desktop/assets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apps/desktop/window.h"
#include "web/embedded.h"

namespace zarn::desktop {
namespace {

// Answers the first header of that exact name. "(none)" stands for an absent header, which an
// empty string could not tell from an empty value.
std::string header(const AssetReply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "(none)";
}

DesktopAssets tree(std::map<std::string, std::string, std::less<>> files) {
  // The tree answers views into these strings, so the callback shares ownership of the map and
  // keeps it alive as long as the handler holds the callback. std::less<> lets find take a
  // string_view without building a string.
  auto shared = std::make_shared<std::map<std::string, std::string, std::less<>>>(std::move(files));
  return desktopAssets([shared](std::string_view p) -> std::optional<std::string_view> {
    auto it = shared->find(p);
    if (it == shared->end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

// Spelled out instead of built from kShellMarker, so a change of the marker or the path shows up
// here. The text is that of the non-Windows build.
constexpr const char* kInjection =
    "<meta name=\"zarn-desktop\" content=\"webkitgtk-4\"><link rel=\"modulepreload\" href=\"/zarn/runtime.js\">";

TEST(DesktopAssets, InjectsAfterTheFirstHeadOnlyAndServesThePageUncached) {
  // The second head tag in the body must come through untouched.
  auto a = tree({{"index.html", "<html><head><title>x</title></head><body><head></body>"},
                 {"assets/workspace.js", "export {};"}});
  for (std::string path : {"/", "/index.html"}) {
    AssetReply r = a.serve({path, ""});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string("<html><head>") + kInjection + "<title>x</title></head><body><head></body>");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Last-Modified"), "(none)");
  }
  AssetReply js = a.serve({"/assets/workspace.js", ""});
  EXPECT_EQ(js.body, "export {};");
  EXPECT_EQ(header(js, "Cache-Control"), "(none)");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");
}

TEST(DesktopAssets, APageWithoutHeadIsServedUnchanged) {
  // Without a head tag no page is kept, so "/" falls through to the tree as "/index.html" and is
  // sent like an ordinary file, without no-store.
  auto a = tree({{"index.html", "<html><body>plain</body></html>"}});
  EXPECT_EQ(a.injectedPage(), "");
  AssetReply r = a.serve({"/", ""});
  EXPECT_EQ(r.body, "<html><body>plain</body></html>");
  EXPECT_EQ(header(r, "Cache-Control"), "(none)");
}

TEST(DesktopAssets, RangesOfThePageAndOfFiles) {
  // The index is just the six bytes "<head>", so bytes 0-5 of the injected page are the original
  // tag, while the total after the slash must count the injection too.
  auto a = tree({{"index.html", "<head>"}, {"zarn.svg", "0123456789"}});
  struct Case {
    std::string path, range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"/zarn.svg", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"/zarn.svg", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"/zarn.svg", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"/zarn.svg", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"/zarn.svg", "bytes=10-", 416, "", "bytes */10"},
      {"/zarn.svg", "bytes=4-2", 200, "0123456789", "(none)"},
      {"/zarn.svg", "lines=1-2", 200, "0123456789", "(none)"},
      {"/index.html", "bytes=0-5", 206, "<head>", "bytes 0-5/" + std::to_string(a.injectedPage().size())},
  };
  for (const auto& c : cases) {
    AssetReply r = a.serve({c.path, c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << c.range;
  }
}

TEST(DesktopAssets, ServesTheRuntimeAndNothingOutsideTheTree) {
  auto a = tree({{"index.html", "<head>"}, {"a.js", "x"}});
  AssetReply rt = a.serve({"/zarn/runtime.js", ""});
  EXPECT_EQ(rt.status, 200);
  EXPECT_NE(rt.body.find("zarnReady"), std::string::npos);
  // "/missing.js" fails at the lookup; the others fail the path check before the tree is asked.
  // "/x/../a.js" is refused although resolving it would lead to a file that exists.
  for (std::string path : {"/missing.js", "/../a.js", "/x/../a.js", "/./a.js", "/.."}) {
    EXPECT_EQ(a.serve({path, ""}).status, 404) << path;
  }
}

TEST(DesktopAssets, TheEmbeddedFrontEndCarriesEveryFixedFile) {
  for (std::string_view f : {"index.html", "zarn-remote.js", "zarn-sw.js", "zarn.svg", "assets/workspace.js",
                             "assets/index-BzmTC3Cg.css"}) {
    EXPECT_TRUE(web::embeddedFile(f).has_value()) << f;
  }
  auto remote = web::embeddedFile("zarn-remote.js");
  ASSERT_TRUE(remote);
  // The transport script must know the marker and the runtime path the handler injects.
  EXPECT_NE(remote->find(kShellMarker), std::string_view::npos);
  // Compared as plain text: the script must contain both constants literally, or the page would
  // not recognise this shell.
  EXPECT_NE(remote->find(kRuntimePath), std::string_view::npos);
  EXPECT_NE(desktopAssets([](std::string_view p) { return web::embeddedFile(p); }).injectedPage(), "");
}

TEST(WindowNavigation, StaysOnThePageOriginAndOpensOnlyWebLinksOutside) {
  struct Case {
    std::string uri;
    bool page, external;
  } cases[] = {
      {"zarn://app/", true, false},
      {"zarn://app", true, false},
      {"zarn://app/assets/workspace.js", true, false},
      {"zarn://app.evil/", false, false},
      {"zarn://app@evil/", false, false},
      {"zarn://other/", false, false},
      {"https://example.com/docs", false, true},
      {"HTTP://example.com/", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,x", false, false},
      {"https://", false, false},
      {"https://example.com/a b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onPageOrigin(c.uri), c.page) << c.uri;
    EXPECT_EQ(opensExternally(c.uri), c.external) << c.uri;
  }
}

}  // namespace
}  // namespace zarn::desktop
