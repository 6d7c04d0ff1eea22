// The window on GTK 3 + WebKitGTK: the zarn:// scheme serves the embedded
// files, a script message handler with reply carries the binding, and the
// window is shown once the page runtime reports ready.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "apps/desktop/assets.h"
#include "apps/desktop/binding.h"
#include "apps/desktop/pipe_client.h"
#include "apps/desktop/window.h"
#include "apps/desktop/window_marker.h"
#include "apps/desktop/window_tasks.h"
#include "core/base/mutex.h"
#include "core/sys/files.h"
#include "web/embedded.h"

namespace zarn::desktop {
namespace {

// Runs one frameless window whose page is served from embedded data and reaches native code
// through script messages. Shell::run connects the web context, the message handlers and the view
// before it loads the page and enters the GTK loop. A call from the page is checked on the UI
// thread, carried out in a task and answered through the main context, so slow work does not
// freeze the window. Closing the window ends the loop; run then raises the stopping flag and joins
// the tasks before it releases the WebKit objects.
constexpr const char* kCallHandler = "zarnCall";
constexpr const char* kReadyHandler = "zarnReady";
// With ZARN_WEB_CONSOLE=1 this probe reports what the page shows on
// standard output, for checks of the real window: the status or error it
// shows, and "workspace ready" once the workspace has settled its first
// list load.
constexpr const char* kConsoleProbe = R"JS((() => {
  // Reported once painted, so that a screenshot shows it.
  const report = (text) => requestAnimationFrame(() => requestAnimationFrame(
    () => window.webkit.messageHandlers.zarnProbe.postMessage(text)));
  new MutationObserver((_, obs) => {
    const s = document.getElementById('zarn-status') || document.querySelector('.zarn-error');
    if (!s) return;
    obs.disconnect();
    report('zarn-page: ' + (s.id ? 'status ' : 'error ') + s.textContent.replace(/\s+/g, ' '));
  }).observe(document, { subtree: true, childList: true });
  const ready = () => document.body && document.body.dataset.workspace === 'ready';
  if (ready()) { report('zarn-page: workspace ready'); return; }
  new MutationObserver((_, obs) => {
    if (!ready()) return;
    obs.disconnect();
    report('zarn-page: workspace ready');
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-workspace'] });
})();)JS";
// GdkRGBA channels run from 0 to 1, so 241 of 255 becomes about 0.945. The view shows this colour
// until the page paints its own background.
constexpr GdkRGBA kBackground{241 / 255.0, 247 / 255.0, 251 / 255.0, 1.0};

// Hands code back unchanged, so a caller can report and leave in one return statement.
int fail(const std::string& text, int code) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  return code;
}

// Runs f on the UI thread and waits for it.
template <typename F>
auto onUi(F f) -> decltype(f()) {
  using R = decltype(f());
  // The job can live in this stack frame because result.get() holds the frame until the callback
  // has set the promise. When the caller is already the UI thread inside the loop,
  // g_main_context_invoke runs the callback at once, so get() does not wait for itself.
  struct Job {
    F f;
    std::promise<R> done;
  } job{std::move(f), {}};
  std::future<R> result = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->done.set_value(j->f());
        return G_SOURCE_REMOVE;
      },
      &job);
  return result.get();
}

class Shell final : public WindowHooks {
 public:
  Shell(App& app, std::string dataDir) : app_(app), dataDir_(std::move(dataDir)) {}
  // Tasks capture this Shell by raw pointer, so they are joined before its members are destroyed.
  ~Shell() override { tasks_.joinAll(); }

  int run();

  // WindowHooks: parking and its release come with the tray work; until
  // then the window cannot be parked.
  bool parkWindow(bool) override { return false; }
  void releaseParked(const std::string&) override {}
  base::Result<std::string> pickFolder() override;
  base::Status focusRunning(uint32_t) override { return errNotYet; }

 private:
  static void serveAsset(WebKitURISchemeRequest* req, gpointer self);
  static gboolean onCall(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer self);
  static void onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  // Null tells WebKit that no new view was made, so window.open gets no second window.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  bool fromPage() const;

  App& app_;
  std::string dataDir_;
  DesktopAssets assets_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool shown_ = false;
  Tasks tasks_;
};

// Judges by the address the view holds at this moment. With no view or no address yet the answer
// is false, so messages are refused until the page is there.
bool Shell::fromPage() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && onPageOrigin(uri);
}

void Shell::serveAsset(WebKitURISchemeRequest* req, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (uri == nullptr || !onPageOrigin(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  AssetRequest ar;
  const char* path = webkit_uri_scheme_request_get_path(req);
  // An empty path is treated as the root, so assets_ always gets a path to look up.
  ar.path = path != nullptr && *path != '\0' ? path : "/";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    if (const char* range = soup_message_headers_get_one(h, "Range")) ar.range = range;
  }
  AssetReply r = self->assets_.serve(ar);
  // The stream reads from this string without copying it, so the string must live as long as the
  // stream. It is attached to the stream as object data and deleted when the stream is finalised,
  // which is why the stream's own destroy callback does nothing.
  auto* body = new std::string(std::move(r.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "zarn-body", body, [](gpointer b) { delete static_cast<std::string*>(b); });
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    soup_message_headers_replace(headers, k.c_str(), v.c_str());
    // The content type is a separate property of the WebKit response, so it is set there as well
    // as among the headers.
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // WebKit holds its own references by now. Dropping ours lets the stream, and the body with it,
  // go once reading is over.
  g_object_unref(resp);
  g_object_unref(stream);
}

// The page sends an array of id, operation and parameters, the last two as strings. A message that
// is not an array leaves all three values null, and a short array yields undefined for the rest,
// so [kBindingId, "status"] fails the string check on its parameters and is refused. TRUE tells
// WebKit that the message is handled, whether the reply goes out now or later from the task.
gboolean Shell::onCall(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  // Only the embedded page reaches the binding, by its id.
  JSCValue* id = jsc_value_is_array(msg) ? jsc_value_object_get_property_at_index(msg, 0) : nullptr;
  JSCValue* op = id != nullptr ? jsc_value_object_get_property_at_index(msg, 1) : nullptr;
  JSCValue* params = op != nullptr ? jsc_value_object_get_property_at_index(msg, 2) : nullptr;
  // The null check on id also covers op and params, which are fetched whenever id is. It must come
  // before the type checks.
  bool ok = self->fromPage() && id != nullptr && jsc_value_is_number(id) &&
            jsc_value_to_double(id) == static_cast<double>(kBindingId) && jsc_value_is_string(op) &&
            jsc_value_is_string(params);
  std::string opText, paramsText;
  if (ok) {
    gchar* o = jsc_value_to_string(op);
    gchar* q = jsc_value_to_string(params);
    opText = o;
    paramsText = q;
    g_free(o);
    g_free(q);
  }
  for (JSCValue* v : {id, op, params}) {
    if (v != nullptr) g_object_unref(v);
  }
  if (!ok) {
    webkit_script_message_reply_return_error_message(reply, "unknown binding");
    return TRUE;
  }
  // Both objects are used after this handler has returned, so each needs a reference of its own.
  // The callback that sends the answer drops them.
  webkit_script_message_reply_ref(reply);
  auto* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
  // The task only carries the reply and the context along; script values are read above and
  // created in the callback below, which keeps them off the task thread. Running Call here also
  // leaves the loop free, which pickFolder needs when it waits for its dialog.
  self->tasks_.start([self, reply, jsc, opText = std::move(opText), paramsText = std::move(paramsText)] {
    auto* answer = new std::string(Call(self->app_, self, opText, paramsText));
    struct Back {
      WebKitScriptMessageReply* reply;
      JSCContext* jsc;
      std::string* answer;
    };
    g_main_context_invoke(
        nullptr,
        +[](gpointer b) -> gboolean {
          // The unique_ptr frees only the Back struct. The two references and the answer string
          // inside it are raw and have to be released by hand.
          std::unique_ptr<Back> back(static_cast<Back*>(b));
          JSCValue* v = jsc_value_new_string(back->jsc, back->answer->c_str());
          webkit_script_message_reply_return_value(back->reply, v);
          g_object_unref(v);
          g_object_unref(back->jsc);
          webkit_script_message_reply_unref(back->reply);
          delete back->answer;
          return G_SOURCE_REMOVE;
        },
        new Back{reply, jsc, answer});
  });
  return TRUE;
}

// The window is realized but not shown in run, so this is what first makes it visible. A repeated
// ready message, for example after a reload, just shows and raises it again.
void Shell::onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (!self->fromPage()) return;
  // Placement, launch actions and the restore pipe join here with their features.
  gtk_widget_show_all(self->window_);
  gtk_window_present(GTK_WINDOW(self->window_));
  self->shown_ = true;
}

// FALSE leaves the decision to WebKit, and TRUE says it was made here. Navigations within the
// page's origin and other decision types, such as responses, take the first way. A new-window
// request is ignored even when it points at the page's own origin.
gboolean Shell::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && onPageOrigin(target)) return FALSE;
  // Everything else stays out of the window; a link the user clicked may
  // open in the browser.
  webkit_policy_decision_ignore(d);
  // The gesture check means a script that changes the location by itself cannot open the browser,
  // while a click on the same link can. A failed launch is dropped, since no error is collected.
  if (webkit_navigation_action_is_user_gesture(action) && opensExternally(target)) {
    g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
  }
  return TRUE;
}

// FALSE lets GTK go on to destroy the window, and the destroy handler connected in run then quits
// the loop. The stopping flag is raised before that happens.
gboolean Shell::onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<Shell*>(p);
  if (self->app_.stopping.load()) return FALSE;
  // The close choice (keep, park) comes with the tray work: closing closes.
  self->app_.stopping.store(true);
  return FALSE;
}

// Cancelling is a success with an empty path, so a caller must check for that as well as for an
// error. Accepting /home/me/src returns that path, while accepting a place with no local file name
// gives errNoFolder.
base::Result<std::string> Shell::pickFolder() {
  return onUi([this]() -> base::Result<std::string> {
    GtkWidget* dlg = gtk_file_chooser_dialog_new("选择本机项目目录", GTK_WINDOW(window_),
                                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                 "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), FALSE);
    std::string path;
    bool absolute = true;
    // gtk_dialog_run spins a nested main loop, so the page and its pending answers keep moving
    // while the dialog is open.
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
      if (f != nullptr) path = f;
      g_free(f);
      // A null file name leaves path empty, and the empty check has to come before path[0] is
      // read.
      absolute = !path.empty() && path[0] == '/';
    }
    gtk_widget_destroy(dlg);
    if (!absolute) return errNoFolder;
    return path;
  });
}

int Shell::run() {
  assets_ = desktopAssets([](std::string_view path) { return web::embeddedFile(path); });
  // Checked before GTK is initialised, so a damaged front-end is reported even where there is no
  // display.
  if (assets_.injectedPage().empty()) return fail(errNoFrontEnd.text, 1);
  // Has to come before gtk_init_check, because GDK derives the default window class from the
  // program name during initialisation.
  g_set_prgname("ZarnOstrelWindow");  // the window class
  if (!gtk_init_check(nullptr, nullptr)) return fail(errNoDisplay.text, 1);

  // Page storage and cache live under the data folder, so what the page stores is kept between
  // runs for each data folder.
  std::string webDir = dataDir_ + "/WebView";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (webDir + "/data").c_str(), "base-cache-directory", (webDir + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(ctx, "zarn", &Shell::serveAsset, this, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kCallHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, kReadyHandler);
  // The part after the double colon is the signal's detail and must equal the registered handler
  // name; it keeps calls and ready messages apart.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kCallHandler).c_str(),
                   G_CALLBACK(&Shell::onCall), this);
  g_signal_connect(ucm, (std::string("script-message-received::") + kReadyHandler).c_str(),
                   G_CALLBACK(&Shell::onReady), this);

  // Warm up the background while the page loads.
  app_.watchBackground = true;
  // Done in a task so that a slow start of the background does not hold up the window. The ping
  // gets 30 seconds, and a failed connection or exchange is ignored here.
  tasks_.start([this] {
    if (auto c = connect(app_); c.ok()) (void)exchange(std::move(*c), "ping", nullptr, std::chrono::seconds(30));
  });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(window_, kWindowMinWidth, kWindowMinHeight);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);  // the page draws its own title bar
  // The context and the content manager can be given to a view only at construction, so both must
  // be ready by now and are passed as properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (sys::GetEnv("ZARN_WEB_CONSOLE").value_or("") == "1") {
    webkit_user_content_manager_register_script_message_handler(ucm, "zarnProbe");
    g_signal_connect(ucm, "script-message-received::zarnProbe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                       std::fputs((std::string(text) + "\n").c_str(), stdout);
                       // Standard output to a pipe is buffered in blocks, so without the flush a
                       // waiting reader would not see the line in time.
                       std::fflush(stdout);
                       g_free(text);
                     }),
                     nullptr);
    // Added before the load so that the first page already carries it, and limited to the top
    // frame so that embedded frames do not report.
    WebKitUserScript* probe = webkit_user_script_new(kConsoleProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, probe);
    webkit_user_script_unref(probe);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::onPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::onCreate), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_realize(window_);  // built hidden: shown when the page is ready

  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/").c_str());
  gtk_main();
  // The loop can also end without a delete event, for instance when the window is destroyed
  // directly, so the flag is raised here too, ahead of the join.
  app_.stopping.store(true);
  tasks_.joinAll();
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_object_unref(data);
  return 0;
}

}  // namespace

int windowRole(App& app, const std::string& dataDir, const std::vector<std::string>&) {
  // A window that cannot mark itself must not run unseen by the updater.
  auto mark = markWindow(app);
  if (!mark.ok()) return fail(mark.error().text(), 1);
  // Declared after mark and therefore destroyed before it, so the marker is held until the Shell
  // has joined its tasks.
  Shell shell(app, dataDir);
  return shell.run();
}

}  // namespace zarn::desktop
