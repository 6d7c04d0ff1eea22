/*
 * Joins the arguments with single spaces, under two quoting rules: the program name is at most
 * wrapped in quotes, while later arguments also get backslash escapes.
 */
#include "core/sys/internal/command_line.h"

namespace zarn::sys::internal {
namespace {

bool NeedsQuotes(const std::string& a) {
  return a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos;
}

void AppendQuoted(std::string& out, const std::string& a) {
  if (!NeedsQuotes(a)) {
    out += a;
    return;
  }
  out.push_back('"');
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they must not escape it.
  out.append(slashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::optional<std::string> WindowsCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].find('"') != std::string::npos) return std::nullopt;
  std::string out;
  if (argv[0].empty() || argv[0].find_first_of(" \t") != std::string::npos) {
    out = "\"" + argv[0] + "\"";
  } else {
    out = argv[0];
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    out.push_back(' ');
    AppendQuoted(out, argv[i]);
  }
  return out;
}

}  // namespace zarn::sys::internal
