// Checks a feed and stages its package, for a test that kills this process
// partway: update_stage_child SOURCE PUBLIC_KEY CURRENT DIR ROOTS_PEM_FILE.
// Prints the staged path or the refusal; exit code 0 only when staged.
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/update/internal/network.h"
#include "core/update/internal/staging.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: update_stage_child SOURCE PUBLIC_KEY CURRENT DIR ROOTS_PEM_FILE\n";
    return 2;
  }
  zarn::update::Config cfg{argv[1], argv[2], argv[3], argv[4]};
  std::ifstream in(argv[5]);
  std::stringstream pem;
  pem << in.rdbuf();
  zarn::update::network net;
  net.roots = pem.str();
  const zarn::base::Context ctx = zarn::base::Context::Background();
  auto rel = net.check(ctx, cfg);
  if (!rel.ok()) {
    std::cout << rel.error().text() << std::endl;
    return 1;
  }
  auto path = net.fetch(ctx, zarn::update::recordFile, cfg, *rel);
  std::cout << (path.ok() ? *path : path.error().text()) << std::endl;
  return path.ok() ? 0 : 1;
}
