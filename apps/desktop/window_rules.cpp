/*
 * Two string tests on a URI: does it lie on the page's own origin, and may it be opened outside
 * the window.
 */
#include "apps/desktop/window.h"

#include <string_view>

namespace zarn::desktop {

bool onPageOrigin(const std::string& uri) {
  std::string_view u(uri);
  std::string_view origin(kPageOrigin);
  // The origin must end the URI or be followed by a slash, so a longer host name that merely
  // begins with it fails.
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

bool opensExternally(const std::string& uri) {
  std::string_view u(uri);
  auto starts = [&](std::string_view p) {
    if (u.size() <= p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = u[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  // Web pages only: never file:, javascript:, data: or a scheme handler.
  if (!starts("https://") && !starts("http://")) return false;
  // Unsigned, so that bytes from 0x80 up are not negative and refused as control characters.
  for (char c : u) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace zarn::desktop
