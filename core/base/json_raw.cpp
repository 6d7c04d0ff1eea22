// RawToken: the text is first validated exactly as Parse would take it, so
// the scanner below only has to find its way through well-formed JSON.
#include <vector>

#include "core/base/json.h"
#include "core/base/json_internal.h"

namespace zarn::base::json {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

struct Span {
  size_t begin = 0, end = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  size_t SkipSpace(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
    return i;
  }

  // i is at the opening quote; returns the index after the closing one.
  size_t StringEnd(size_t i) const {
    for (++i;; ++i) {
      if (t_[i] == '\\') {
        ++i;
      } else if (t_[i] == '"') {
        return i + 1;
      }
    }
  }

  size_t ValueEnd(size_t i) const {
    const char c = t_[i];
    if (c == '"') return StringEnd(i);
    if (c == '{' || c == '[') {
      for (int depth = 0;;) {
        const char d = t_[i];
        if (d == '"') {
          i = StringEnd(i);
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
    }
    while (i < t_.size() && t_[i] != ',' && t_[i] != ']' && t_[i] != '}' && t_[i] != ' ' && t_[i] != '\t' &&
           t_[i] != '\n' && t_[i] != '\r') {
      ++i;
    }
    return i;
  }

  // The value of the member that Find (or FindFold) would pick in the object
  // starting at i: for a repeated name the parsed object holds the last
  // value at the first one's place.
  std::optional<Span> Member(size_t i, std::string_view name, bool fold) const {
    struct Hit {
      std::string key;
      Span value;
    };
    std::vector<Hit> hits;
    i = SkipSpace(i + 1);
    while (t_[i] != '}') {
      const size_t key_end = StringEnd(i);
      std::string key = internal::DecodeKey(t_.substr(i + 1, key_end - i - 2));
      i = SkipSpace(SkipSpace(key_end) + 1);  // past ':'
      const Span value{i, ValueEnd(i)};
      if (fold ? EqualFoldAscii(key, name) : key == name) hits.push_back(Hit{std::move(key), value});
      i = SkipSpace(value.end);
      if (t_[i] == ',') i = SkipSpace(i + 1);
    }
    if (hits.empty()) return std::nullopt;
    const std::string& chosen = hits.front().key;
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
      if (it->key == chosen) return it->value;
    }
    return std::nullopt;  // not reached
  }

 private:
  std::string_view t_;
};

}  // namespace

Result<std::optional<std::string>> RawToken(std::string_view text, std::initializer_list<std::string_view> path,
                                            bool fold) {
  ZARN_RETURN_IF_ERROR(internal::Validate(text));
  Scanner s(text);
  size_t at = s.SkipSpace(0);
  Span value{at, s.ValueEnd(at)};
  for (std::string_view name : path) {
    if (text[value.begin] != '{') return std::optional<std::string>();
    std::optional<Span> m = s.Member(value.begin, name, fold);
    if (!m) return std::optional<std::string>();
    value = *m;
  }
  return std::optional<std::string>(std::string(text.substr(value.begin, value.end - value.begin)));
}

}  // namespace zarn::base::json
