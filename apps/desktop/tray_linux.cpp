// The tray on Linux: an AppIndicator (status-notifier item) with a GTK menu.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "apps/desktop/tray.h"
#include "core/sys/files.h"
#include "core/sys/runtime_dir.h"

namespace zarn::desktop {
namespace {

// Puts an icon with a menu in the desktop's status area, provided something is there to show it.
// platformTray looks for a display, asks D-Bus for a registered host and initialises GTK, in that
// order, and answers null as soon as one step fails, so a tray object exists only after all three
// succeed. Its menu handlers keep raw pointers to items the tray owns, and work posted to the loop
// shares an alive flag with it, which lets a late step find out that the tray has ended.
constexpr char kIndicatorId[] = "zarn-ostrel";
constexpr char kIconName[] = "zarn-ostrel-tray";
constexpr char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
    "<rect x=\"4\" y=\"4\" width=\"56\" height=\"56\" rx=\"14\" fill=\"#2f6f5e\"/>"
    "<path d=\"M20 20h24L20 44h24\" stroke=\"#fff\" stroke-width=\"6\" fill=\"none\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// Whether a status-notifier host would show our item. Never starts a bus.
bool statusNotifierHost() {
  std::optional<std::string> addr = sys::GetEnv("DBUS_SESSION_BUS_ADDRESS");
  // With no address set, GDBus could fall back to launching a bus itself, so the usual socket must
  // already exist: XDG_RUNTIME_DIR=/run/user/1000 needs /run/user/1000/bus.
  if (!addr || addr->empty()) {
    std::optional<std::string> rt = sys::GetEnv("XDG_RUNTIME_DIR");
    if (!rt || ::access((*rt + "/bus").c_str(), F_OK) != 0) return false;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // The reply is a tuple around one variant. A missing watcher, a reply later than 1000 ms or a
  // value that is not a boolean all count as no host.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  bool host = false;
  if (r != nullptr) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    host = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v != nullptr) g_variant_unref(v);
    g_variant_unref(r);
  } else {
    g_clear_error(&err);
  }
  g_object_unref(bus);
  return host;
}

// The icon as a file in the runtime folder, for the indicator's theme path.
std::string iconFolder() {
  auto rt = sys::RuntimeDir();
  if (!rt.ok()) return "";
  std::string dir = *rt + "/icons";
  ::mkdir(dir.c_str(), 0700);
  // The file name must be kIconName plus .svg, because the indicator looks the icon up by that
  // name in this folder.
  std::ofstream(dir + "/" + kIconName + ".svg", std::ios::trunc) << kIcon;
  return dir;
}

class IndicatorTray final : public TrayApp {
 public:
  IndicatorTray() {
    std::string icons = iconFolder();
    indicator_ = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icons.c_str());
    app_indicator_set_title(indicator_, kTrayName);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    // Cleared first, so that steps still queued by Post skip their function.
    alive_->store(false);
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  bool hasIcon() const override { return true; }
  void SetTooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

  void SetMenu(std::vector<TrayItem> items) override {
    GtkWidget* menu = gtk_menu_new();
    items_.clear();
    widgets_.clear();
    for (auto& item : items) {
      GtkWidget* w = item.label.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      // Each item gets its own heap allocation, so the pointer given to the signal handler stays
      // valid when items_ grows.
      auto owned = std::make_unique<TrayItem>(std::move(item));
      if (owned->click) {
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                           auto* it = static_cast<TrayItem*>(p);
                           if (it->click) it->click();
                         }),
                         owned.get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      // Separators are stored too, which keeps SetLabel's index equal to the position in the list:
      // with "Open", "" and "Quit", the last one is 2.
      widgets_.push_back(w);
      items_.push_back(std::move(owned));
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Indicators have no double click; a middle click runs the first item.
    if (!widgets_.empty()) app_indicator_set_secondary_activate_target(indicator_, widgets_.front());
  }

  void SetLabel(size_t item, const std::string& label) override {
    if (item < widgets_.size()) gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[item]), label.c_str());
  }

  void OnActivate(std::function<void()>) override {}  // the first menu item serves

  void Run() override {
    // If Destroy came first, the loop is not entered, as nothing would be left to quit it.
    if (alive_->load()) gtk_main();
  }

  void Post(std::function<void()> fn) override {
    struct Step {
      // The step shares ownership of the flag instead of pointing at the tray, so it can still be
      // read after the tray is gone. The destroy callback frees the step whether or not fn ran.
      std::shared_ptr<std::atomic<bool>> alive;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<Step*>(p);
          if (s->alive->load()) s->fn();
          return G_SOURCE_REMOVE;
        },
        new Step{alive_, std::move(fn)}, +[](gpointer p) { delete static_cast<Step*>(p); });
  }

  void Destroy() override {
    // The exchange lets just one call quit the loop; a repeated Destroy does nothing.
    if (alive_->exchange(false)) gtk_main_quit();
  }

 private:
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<TrayItem>> items_;
  std::vector<GtkWidget*> widgets_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

std::unique_ptr<TrayApp> platformTray() {
  // A variable that is set but empty counts as no display.
  bool display = sys::GetEnv("DISPLAY").value_or("") != "" || sys::GetEnv("WAYLAND_DISPLAY").value_or("") != "";
  if (!display || !statusNotifierHost()) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<IndicatorTray>();
}

}  // namespace zarn::desktop
