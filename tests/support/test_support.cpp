#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>

namespace zarn::testing {

std::string SourceDir() { return ZARN_SOURCE_DIR; }
std::string FakeCodexPath() { return ZARN_FAKE_CODEX_PATH; }

std::string RealCodexPath() {
  std::string p = ZARN_REAL_CODEX_PATH;
  std::error_code ec;
  if (p.empty() || !std::filesystem::exists(p, ec)) return "";
  return p;
}

TempDir::TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
#ifdef _WIN32
  // Wine hands the Unix TMPDIR through unchanged: not a Windows path.
  fs::path base = fs::temp_directory_path(ec);
#else
  const char* env = std::getenv("TMPDIR");
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::temp_directory_path(ec);
#endif
  if (ec) throw std::runtime_error("no temporary folder");
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("zarn-test-" + std::to_string(rd()));
    // create_directory is false for an existing folder: never share one.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      // Native separators, no trailing one: paths the code under test accepts as clean.
      path_ = p.lexically_normal().string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::string TempDir::Sub(const std::string& name) const {
#ifdef _WIN32
  return path_ + "\\" + name;
#else
  return path_ + "/" + name;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zarn::testing
