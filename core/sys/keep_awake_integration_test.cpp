// Keep-awake against a real D-Bus daemon with a stand-in login1 service
// that hands out inhibitor descriptors as logind does.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/keep_awake.h"
#include "core/sys/process.h"
#include "tests/support/test_support.h"

namespace zarn::sys {
namespace {

// GDBus checks each incoming call against this description before onCall runs, so the four "s"
// inputs here must agree with the (&s&s&s&s) format it unpacks.
constexpr char kIntrospection[] = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
</interface></node>)";

// The login1 stand-in: keeps the read end of every inhibitor it gave out.
struct FakeLogind {
  // Guards whats and readEnds: onCall appends on the loop thread while the test body reads on its
  // own.
  std::mutex mu;
  std::vector<std::string> whats;
  // Owned by the test, which closes them at the end. Only the read ends are kept, so a hang-up on
  // one means the client let go of its write end.
  std::vector<int> readEnds;

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<FakeLogind*>(self);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    // The & forms borrow pointers into params, which is why the text is copied into a std::string
    // before it is stored.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "x.Fail", "pipe");
    {
      std::lock_guard<std::mutex> lock(me->mu);
      me->whats.push_back(std::string(what) + "/" + mode);
      me->readEnds.push_back(p[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list duplicates the descriptor, so our own p[1] must be closed as well; an extra open
    // write end would keep the pipe from ever hanging up.
    gint index = g_unix_fd_list_append(fds, p[1], nullptr);
    ::close(p[1]);
    // The "h" value is the position in the descriptor list, not a descriptor number. The call
    // takes no ownership of the list, hence the unref after it.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), fds);
    g_object_unref(fds);
  }
};

// True while some descriptor still holds the inhibitor open.
bool stillHeld(int readEnd) {
  // A pipe with a writer but no data is not readable, so poll runs into its 200 ms timeout and
  // returns 0. Hang-up is reported without being asked for.
  pollfd p{readEnd, POLLIN, 0};
  return ::poll(&p, 1, 200) == 0;  // hang-up comes at once once released
}

TEST(KeepAwakeBus, HoldsASleepInhibitorUntilReleased) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::TempDir tmp;
  std::string sock = tmp.Sub("bus");
  ProcessSpec spec;
  spec.path = "/usr/bin/dbus-daemon";
  // The stock session policy; the bus only stands in for the system one.
  spec.argv = {"dbus-daemon", "--session", "--address=unix:path=" + sock, "--nofork", "--print-address=1"};
  spec.pipe_stdin = false;
  auto daemon = Process::Start(spec);
  ASSERT_TRUE(daemon.ok());
  Fd out = (*daemon)->TakeStdout();
  char c = 0;
  ASSERT_EQ(::read(out.get(), &c, 1), 1);  // the address line: listening
  std::string address = "unix:path=" + sock;

  // Method calls are dispatched in the context that is thread-default at registration, so this one
  // is pushed before the object is registered and popped afterwards, which lets the loop thread
  // acquire it.
  GMainContext* mc = g_main_context_new();
  g_main_context_push_thread_default(mc);
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(conn, nullptr) << (err ? err->message : "");
  FakeLogind logind;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{FakeLogind::onCall, nullptr, nullptr, {}};
  ASSERT_NE(g_dbus_connection_register_object(conn, "/org/freedesktop/login1", node->interfaces[0], &vtable, &logind,
                                              nullptr, nullptr),
            0u);
  // The name is requested only after the object is registered, so whoever finds the name finds the
  // Manager object too.
  GVariant* owned = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  ASSERT_NE(owned, nullptr) << (err ? err->message : "");
  g_variant_unref(owned);
  g_main_context_pop_thread_default(mc);
  std::atomic<bool> stop{false};
  // KeepAwake::Set blocks this thread in a synchronous call, so onCall has to run on another one
  // or the call would wait until its timeout.
  std::thread loop([&] {
    while (!stop.load()) g_main_context_iteration(mc, TRUE);
  });

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  {
    // Created after the environment variable is set, since the bus address is looked up on each
    // new request.
    KeepAwake awake;
    ASSERT_TRUE(awake.Set(true, "Codex 正在工作").ok());
    EXPECT_TRUE(awake.held());
    ASSERT_TRUE(awake.Set(true, "again").ok());  // a second hold keeps the first
    int readEnd = -1;
    {
      std::lock_guard<std::mutex> lock(logind.mu);
      // One entry after two Set(true) calls shows that the second sent no request.
      ASSERT_EQ(logind.whats, std::vector<std::string>{"sleep/block"});
      readEnd = logind.readEnds[0];
    }
    EXPECT_TRUE(stillHeld(readEnd));
    ASSERT_TRUE(awake.Set(false, "").ok());
    EXPECT_FALSE(stillHeld(readEnd));
    // Held again, then dropped with the object.
    ASSERT_TRUE(awake.Set(true, "again").ok());
    // Declared after awake, so the lock is released before awake's destructor closes the
    // descriptor.
    std::lock_guard<std::mutex> lock(logind.mu);
    ASSERT_EQ(logind.readEnds.size(), 2u);
  }
  EXPECT_FALSE(stillHeld(logind.readEnds[1]));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  // The flag is set before the wakeup, so an iteration blocked in the context returns and then
  // sees it. Once joined, nothing appends to readEnds and no lock is needed.
  stop = true;
  g_main_context_wakeup(mc);
  loop.join();
  for (int fd : logind.readEnds) ::close(fd);
  g_object_unref(conn);
  g_dbus_node_info_unref(node);
  g_main_context_unref(mc);
}

}  // namespace
}  // namespace zarn::sys
