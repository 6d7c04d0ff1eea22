/*
 * Parses and orders semantic versions. parseVersion cuts the text into core and pre-release pieces
 * and checks them; compare then walks two parsed versions piece by piece. Build metadata is
 * checked but not kept, so 1.0.0+a and 1.0.0+b compare equal.
 */
#include "core/update/version.h"

namespace zarn::update {
namespace {

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty pieces, so "1..2" gives "1", "", "2" and the callers can refuse it.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

bool identifiers(std::string_view text, bool build) {
  for (const std::string& piece : split(text)) {
    if (piece.empty()) return false;
    // In a pre-release "01" is refused, while "0" and "0a" pass; build metadata may hold "01".
    if (!build && piece.size() > 1 && numeric(piece) && piece[0] == '0') return false;
    for (char c : piece) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

bool parseVersion(std::string_view text, version& out) {
  if (text.size() > kMaxVersionBytes) return false;
  // The build part is cut off before the dash is sought, since it may hold dashes itself:
  // 1.0.0+a-b has no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), true)) return false;
    text = text.substr(0, plus);
  }
  std::string_view core = text, pre;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  version v;
  v.core = split(core);
  if (v.core.size() != 3) return false;
  for (const std::string& part : v.core) {
    if (!numeric(part) || (part.size() > 1 && part[0] == '0')) return false;
  }
  if (dash != std::string_view::npos) {
    if (!identifiers(pre, false)) return false;
    v.pre = split(pre);
  }
  out = std::move(v);
  return true;
}

int comparePart(std::string_view x, std::string_view y) {
  bool nx = numeric(x), ny = numeric(y);
  if (nx != ny) return nx ? -1 : 1;
  // Without leading zeros the longer number is the larger, so 10 beats 9 and no length can
  // overflow an integer.
  if (nx && x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return sign(x.compare(y));
}

int compare(const version& a, const version& b) {
  for (size_t i = 0; i < 3 && i < a.core.size() && i < b.core.size(); ++i) {
    if (int c = comparePart(a.core[i], b.core[i]); c != 0) return c;
  }
  // A pre-release comes before its release: 1.0.0-rc is below 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = comparePart(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With equal leading pieces the shorter list is lower: alpha is below alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace zarn::update
