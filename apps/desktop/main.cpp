// zarn: one executable, several roles (see app.h).
#include "apps/desktop/app.h"
#include "apps/desktop/real_agent.h"

int main(int argc, char** argv) { return zarn::desktop::Main(argc, argv, zarn::desktop::realAgent()); }
