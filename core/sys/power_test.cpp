/*
 * Tests the mains rule, the memory parser and the keep-awake request. The mains cases run on real
 * temporary folders that mimic the kernel's layout, the parser gets literal text, MemoryNow reads
 * the running machine, and the keep-awake test forces a refusal by pointing the system bus address
 * at a missing socket. The mains and keep-awake tests are built on Linux alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/sys/keep_awake.h"
#include "core/sys/power.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

// One power supply: its attribute files.
using Supply = std::map<std::string, std::string>;

// The supplies map goes from a supply's folder name to its files; an empty map leaves an empty
// folder, unlike the missing folder tested after the loop.
struct MainsCase {
  const char* name;
  std::map<std::string, Supply> supplies;
  bool mains;
};

#ifdef __linux__
TEST(Power, MainsFromThePowerSupplies) {
  const MainsCase cases[] = {
      {"no supplies (a desktop)", {}, true},
      {"battery only", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, false},
      {"battery and adapter online",
       {{"BAT0", {{"type", "Battery"}}}, {"AC", {{"type", "Mains"}, {"online", "1"}}}},
       true},
      {"battery and adapter offline",
       {{"BAT0", {{"type", "Battery"}}}, {"AC", {{"type", "Mains"}, {"online", "0"}}}},
       false},
      {"usb-c charger online", {{"BAT1", {{"type", "Battery"}}}, {"ucsi", {{"type", "USB"}, {"online", "1"}}}},
       true},
      {"only a mouse's battery", {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}}}}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    std::string root = tmp.Sub("power_supply");
    std::filesystem::create_directories(root);
    for (const auto& [name, attrs] : c.supplies) {
      std::filesystem::create_directories(root + "/" + name);
      for (const auto& [k, v] : attrs) std::ofstream(root + "/" + name + "/" + k) << v << "\n";
    }
    EXPECT_EQ(OnMainsIn(root), c.mains) << c.name;
  }
  EXPECT_TRUE(OnMainsIn("/nonexistent/power_supply"));
}
#endif

TEST(Power, MemInfo) {
  // MemFree sits between the two wanted keys to show that other entries are skipped.
  auto m = ParseMemInfo("MemTotal:       16318480 kB\nMemFree:  1 kB\nMemAvailable:   8159240 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->totalBytes, 16318480ull * 1024);
  EXPECT_EQ(m->availableBytes, 8159240ull * 1024);
  // One figure alone is an error, not a zero for the other.
  EXPECT_FALSE(ParseMemInfo("MemTotal: 5 kB\n").ok());
  auto now = MemoryNow();
  ASSERT_TRUE(now.ok());
  EXPECT_GT(now->totalBytes, now->availableBytes);
}

#ifdef __linux__
// Linux: the request goes to logind over the system bus.
TEST(KeepAwake, RefusedWithoutLogindAndStateKept) {
  testing::TempDir tmp;
  // A system bus that is not there, as on a machine without logind.
  std::string addr = "unix:path=" + tmp.Sub("no-bus");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 1);
  KeepAwake awake;
  base::Status st = awake.Set(true, "test");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), kErrPowerRequest));
  // A refused request must not count as held, and releasing nothing still succeeds.
  EXPECT_FALSE(awake.held());
  EXPECT_TRUE(awake.Set(false, "").ok());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
#endif

}  // namespace
}  // namespace zarn::sys
