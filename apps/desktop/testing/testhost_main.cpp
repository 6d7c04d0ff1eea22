// The shell with a fake agent, for the tests of the pipe and the roles.
#include "apps/desktop/app.h"
#include "apps/desktop/testing/fake_agent.h"

int main(int argc, char** argv) { return zarn::desktop::Main(argc, argv, zarn::desktop::testing::fakeAgent()); }
