/*
 * Keeps the system from sleeping by asking login1 for a blocking "sleep" inhibitor and holding the
 * descriptor it returns. KeepAwake::Set obtains one through inhibit when switched on and closes it
 * when switched off; the destructor closes one still held. held_ turns true only once fd_ has a
 * valid descriptor.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "core/sys/keep_awake.h"

namespace zarn::sys {
namespace {

constexpr int kCallTimeoutMs = 5000;

// The inhibitor's descriptor, or -1 when logind (or the bus) refused.
int inhibit(std::string_view why) {
  GError* err = nullptr;
  // A private connection: GLib's shared one would end the process if the
  // bus went away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (address == nullptr) {
    g_clear_error(&err);
    return -1;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&err);
    return -1;
  }
  std::string reason(why.empty() ? std::string_view("Zarn") : why);
  GUnixFDList* fds = nullptr;
  // The inhibitor lives as long as its descriptor, not the connection, so the bus can be closed
  // right after the reply.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Zarn", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    if (fds != nullptr) g_object_unref(fds);
    return -1;
  }
  gint32 index = -1;
  // The reply carries an index into fds, not a usable descriptor.
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    // Dropping the list closes its own copy, so the later close of this duplicate really ends the
    // inhibitor.
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate, close-on-exec
    g_clear_error(&err);
    g_object_unref(fds);
  }
  return fd;
}

}  // namespace

KeepAwake::~KeepAwake() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status KeepAwake::Set(bool on, std::string_view why) {
  // Repeating the current state does nothing; a new reason given while held is not passed on.
  if (on == held_) return base::Ok();
  if (!on) {
    // Closing the descriptor ends the inhibitor.
    ::close(fd_);
    fd_ = -1;
    held_ = false;
    return base::Ok();
  }
  int fd = inhibit(why);
  if (fd < 0) return kErrPowerRequest;
  fd_ = fd;
  held_ = true;
  return base::Ok();
}

}  // namespace zarn::sys
