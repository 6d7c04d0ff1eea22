// The background's tray against a real desktop session: a virtual X
// display, a private session bus and a status-notifier watcher of the
// test's own, which sees the item register and drives its menu as a panel
// would (over the item's D-Bus menu).
#include <gio/gio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apps/desktop/testing/shell_fixture.h"
#include "apps/desktop/tray.h"
#include "core/sys/files.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this description before a handler runs, so method() can
// unpack its string argument without testing the type first.
constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// A started helper program and the first line it printed.
struct Helper {
  std::unique_ptr<sys::Process> proc;
  std::string line;
};

// Blocks until the program has printed a line or closed its output, so the line doubles as the
// sign that the helper is ready. After a failed start proc is null and line is empty; callers test
// the line.
Helper StartHelper(std::vector<std::string> argv) {
  Helper h;
  sys::ProcessSpec spec;
  // Copied before argv is moved away on the next line.
  spec.path = argv[0];
  spec.argv = std::move(argv);
  spec.env = sys::CurrentEnvironment();
  spec.pipe_stdin = false;
  auto p = sys::Process::Start(spec);
  if (!p.ok()) return h;
  h.proc = std::move(*p);
  sys::Fd out = h.proc->TakeStdout();
  char c;
  for (;;) {
    // One byte at a time, so that nothing after the newline is taken from the pipe.
    auto n = sys::ReadSome(out.get(), &c, 1);
    if (!n.ok() || *n != 1 || c == '\n') break;
    h.line.push_back(c);
  }
  return h;
}

// The panel's side: owns the watcher name, records the items that register.
class Watcher {
 public:
  // Returns only after run() has set bus_ and loop_. Both are written before ready_ is set under
  // mu_, so the test's thread can read them afterwards without a lock. bus_ may still be null,
  // which SetUp checks.
  explicit Watcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~Watcher() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }

  GDBusConnection* bus() const { return bus_; }

  // The first item's (service, path), once one has registered.
  std::optional<std::pair<std::string, std::string>> Item(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns as soon as an item is there; the whole wait passes only when nothing registers.
    cv_.wait_for(lock, wait, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // GDBus dispatches an object's calls in the context that was the thread's default at
    // registration. Without this push they would go to the global context, which no loop here
    // runs.
    g_main_context_push_thread_default(ctx);
    // The message-bus flag makes GLib greet the daemon and obtain a unique name, which a
    // connection needs before it can call others on the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Watcher::method, &Watcher::property, nullptr, {}};
      // The object is registered before the name is requested, so whoever finds the name on the
      // bus also finds the object behind it.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      // Reached after a failed connection too; otherwise the constructor would wait for ever
      // instead of letting SetUp report the failure.
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Runs on the watcher's thread, hence the lock around items_. The argument comes in two forms.
  // An object path such as "/a/b" from sender ":1.5" is stored as (":1.5", "/a/b"); a bus name
  // ":1.5" is stored as (":1.5", "/StatusNotifierItem"), the conventional path.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (std::string(name) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::string a = arg;
      std::lock_guard<std::mutex> lock(w->mu_);
      if (!a.empty() && a[0] == '/') {
        w->items_.emplace_back(sender, a);
      } else {
        w->items_.emplace_back(a, "/StatusNotifierItem");
      }
      w->cv_.notify_all();
    }
    // Sent for a host registration as well, which is otherwise ignored: a call without an answer
    // would leave its caller waiting for a timeout.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  // Claims that a host is present, since without one the background would run headless. The list
  // of registered items is always reported empty; the test reads items_ through Item() instead.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  // In order of registration, guarded by mu_; a repeated registration adds another entry.
  std::vector<std::pair<std::string, std::string>> items_;
};

// The id is the one the menu's owner assigned and is what Click sends back; it is not the position
// in the list. A separator has an empty label.
struct MenuEntry {
  int id;
  std::string label;
};

class Tray : public testing::ShellFixture {
 protected:
  // The order matters: the bus and the display must run before their addresses can go into the
  // environment, and the watcher must own its name before a background starts and looks for it.
  // The background inherits the environment as it stands in StartBackground.
  void SetUp() override {
    ShellFixture::SetUp();
    auto xvfb = sys::LookPath("Xvfb");
    auto daemon = sys::LookPath("dbus-daemon");
    if (!xvfb.ok() || !*xvfb || !daemon.ok() || !*daemon) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
    setEnv("ZARN_TEST_NO_TRAY", "");  // this run shows its tray
    bus_ = StartHelper({**daemon, "--session", "--nofork", "--nopidfile",
                        "--print-address=1"});
    ASSERT_FALSE(bus_.line.empty()) << "dbus-daemon did not start";
    // With -displayfd Xvfb picks a free display itself and writes its number to standard output: a
    // line "99" becomes DISPLAY ":99" below.
    x_ = StartHelper({**xvfb, "-displayfd", "1", "-nolisten", "tcp"});
    ASSERT_FALSE(x_.line.empty()) << "Xvfb did not start";
    setEnv("DISPLAY", ":" + x_.line);
    setEnv("DBUS_SESSION_BUS_ADDRESS", bus_.line);
    watcher_ = std::make_unique<Watcher>(bus_.line);
    ASSERT_NE(watcher_->bus(), nullptr);
  }
  // The base class goes first, so a background still serving the pipe is stopped while its bus and
  // display are up. The helpers are members and outlive this call.
  void TearDown() override {
    ShellFixture::TearDown();
    background_.reset();
    watcher_.reset();
  }

  void StartBackground() {
    sys::ProcessSpec spec;
    spec.path = binary();
    spec.argv = {binary(), "--background"};
    spec.env = sys::CurrentEnvironment();
    spec.pipe_stdin = spec.pipe_stdout = false;
    auto p = sys::Process::Start(spec);
    ASSERT_TRUE(p.ok());
    background_ = std::move(*p);
  }

  // Returns a reference the caller must release, or null on an error or after 5 seconds. The call
  // takes over a freshly built args, so callers do not release that.
  GVariant* Call(const std::string& service, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(watcher_->bus(), service.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  // The item's menu as the panel reads it: (service, menu path) and entries.
  std::vector<MenuEntry> Menu(const std::string& service, const std::string& menuPath) {
    std::vector<MenuEntry> out;
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
    // for all properties.
    GVariant* r = Call(service, menuPath, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (r == nullptr) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    // A layout node is (id, properties, children), so index 2 holds the entries.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child arrives wrapped in a variant and has to be unwrapped before its own three
      // fields can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* grand = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
      const gchar* label = nullptr;
      MenuEntry e{id, ""};
      // A separator has no label but is still added, so positions match the menu: open 0,
      // separator 1, quit 2. The looked-up text belongs to props and is copied into the entry
      // before props is released.
      if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(grand);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Sends what a panel sends for a click; the data and the timestamp are only fillers here. A
  // failed call is not reported, so the test has to look at the effect, such as the changed label.
  void Click(const std::string& service, const std::string& menuPath, int id) {
    GVariant* r = Call(service, menuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r != nullptr) g_variant_unref(r);
  }

  // The Get reply is a tuple around a variant, which holds the object path of the menu. An empty
  // result means that the call failed.
  std::string MenuPath(const std::pair<std::string, std::string>& item) {
    GVariant* r = Call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (r == nullptr) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }

  // The label of the entry now at index i, waiting for it to become want.
  bool LabelBecomes(const std::string& service, const std::string& menu, size_t i, const std::string& want) {
    // Polls because the label changes on the background's own loop, possibly after the click was
    // answered. The size test also covers a failed read, which gives an empty menu and simply
    // leads to another try.
    for (auto deadline = base::SteadyClock::now() + 5s; base::SteadyClock::now() < deadline;) {
      auto m = Menu(service, menu);
      if (m.size() > i && m[i].label == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Helper bus_, x_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<sys::Process> background_;
};

TEST_F(Tray, TheQuitItemWaitsForIdleCanBeWithdrawnAndThenStops) {
  // SetUp only names this folder. It is made here because the marker must exist before the
  // background first asks whether it is busy.
  std::filesystem::create_directories(data_);
  zarn::testing::WriteFile(data_ + "/fake-busy", "");
  StartBackground();
  auto item = watcher_->Item(10s);
  ASSERT_TRUE(item) << "the background registered no tray item";
  std::string menu = MenuPath(*item);
  ASSERT_FALSE(menu.empty());
  auto entries = Menu(item->first, menu);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, kOpenLabel);
  EXPECT_EQ(entries[2].label, kQuitLabel);
  EXPECT_NE(Ping(), 0u) << "the pipe serves beside the tray";

  // Busy: the quit waits, and a second click withdraws it.
  Click(item->first, menu, entries[2].id);
  EXPECT_TRUE(LabelBecomes(item->first, menu, 2, kQuitPendingLabel));
  // The same id works again, as only the label has changed. This click finds the quit pending and
  // cancels it, so the next one below starts a new wait.
  Click(item->first, menu, entries[2].id);
  EXPECT_TRUE(LabelBecomes(item->first, menu, 2, kQuitLabel));
  std::filesystem::remove(data_ + "/fake-busy");
  EXPECT_NE(Ping(), 0u) << "a withdrawn quit stops nothing";

  // Busy again, quit, then idle: the background ends by itself.
  zarn::testing::WriteFile(data_ + "/fake-busy", "");
  Click(item->first, menu, entries[2].id);
  EXPECT_TRUE(LabelBecomes(item->first, menu, 2, kQuitPendingLabel));
  std::filesystem::remove(data_ + "/fake-busy");
  // Nothing asks the background to stop here: its waiting task finds the marker gone at a later
  // poll and runs the stop action. Exit code 0 shows an orderly end, and the ping then finds no
  // server.
  EXPECT_EQ(background_->Wait(), 0);
  EXPECT_EQ(Ping(), 0u);
}

}  // namespace
}  // namespace zarn::desktop
