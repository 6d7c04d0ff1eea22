// The window on Windows: a frameless Win32 window hosting WebView2. The
// page is served from the virtual origin https://zarn.app through
// WebResourceRequested, the binding travels as web messages, and the
// window is shown once the page runtime reports ready.
#include <windows.h>
#include <shellapi.h>
#include <wrl.h>
#include <WebView2.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <shlwapi.h>
#include <string>

#include "apps/desktop/assets.h"
#include "apps/desktop/binding.h"
#include "apps/desktop/window.h"
#include "apps/desktop/window_marker.h"
#include "apps/desktop/window_tasks.h"
#include "apps/desktop/pipe_client.h"
#include "core/base/json.h"
#include "core/sys/internal/win.h"
#include "web/embedded.h"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace zarn::desktop {
namespace {

constexpr wchar_t kClass[] = L"ZarnOstrelWindow";
constexpr wchar_t kFilter[] = L"https://zarn.app/*";
// The LPARAM carries a heap-allocated std::function that the receiver owns.
constexpr UINT kRunOnUi = WM_APP + 1;

// Holds the window, its WebView2 objects and the running tasks. WebView2 calls back on the UI
// thread and must be called there, so a task does only the slow work and hands its answer back
// through post().
struct Shell final : WindowHooks {
  App& app;
  std::string dataDir;
  DesktopAssets assets;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  Tasks tasks;

  Shell(App& a, std::string dir) : app(a), dataDir(std::move(dir)) {}

  bool parkWindow(bool) override { return false; }
  void releaseParked(const std::string&) override {}
  base::Result<std::string> pickFolder() override;  // IFileOpenDialog with FOS_PICKFOLDERS
  base::Status focusRunning(uint32_t) override { return errNotYet; }

  // Posts f to the UI thread; the window procedure runs and deletes it.
  void post(std::function<void()>* f) { PostMessageW(hwnd, kRunOnUi, 0, reinterpret_cast<LPARAM>(f)); }

  void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> req;
    args->get_Request(&req);
    LPWSTR uri = nullptr;
    req->get_Uri(&uri);
    std::string u = sys::internal::Utf8(uri);
    CoTaskMemFree(uri);
    AssetRequest ar;
    // kFilter lets only URIs of this origin through, so cutting the prefix leaves the path:
    // "/app.js?v=2", then "/app.js" once the query is dropped below.
    ar.path = u.substr(std::string("https://zarn.app").size());
    if (ar.path.empty()) ar.path = "/";
    if (size_t q = ar.path.find_first_of("?#"); q != std::string::npos) ar.path.resize(q);
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    req->get_Headers(&headers);
    LPWSTR range = nullptr;
    // Without a Range header the call fails and ar.range keeps its initial value.
    if (SUCCEEDED(headers->GetHeader(L"Range", &range)) && range != nullptr) {
      ar.range = sys::internal::Utf8(range);
      CoTaskMemFree(range);
    }
    AssetReply r = assets.serve(ar);
    std::wstring head;
    // WebView2 takes the headers as one block of text, a CRLF after each.
    for (const auto& [k, v] : r.headers) head += sys::internal::Wide(k) + L": " + sys::internal::Wide(v) + L"\r\n";
    ComPtr<IStream> body = SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
    ComPtr<ICoreWebView2WebResourceResponse> resp;
    env->CreateWebResourceResponse(body.Get(), r.status, r.status == 200 ? L"OK" : L"", head.c_str(), &resp);
    args->put_Response(resp.Get());
  }

  void message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR src = nullptr;
    args->get_Source(&src);
    // The sender is checked before the text is fetched; a missing source counts as foreign.
    bool own = src != nullptr && onPageOrigin(sys::internal::Utf8(src));
    CoTaskMemFree(src);
    LPWSTR text = nullptr;
    if (!own || FAILED(args->get_WebMessageAsJson(&text))) return;
    auto msg = base::json::ParseObject(sys::internal::Utf8(text));
    CoTaskMemFree(text);
    if (!msg.ok()) return;
    // The window is created without WS_VISIBLE, so it first appears here, when the page has
    // something to show.
    if (base::json::flag(&*msg, "ready")) {
      ShowWindow(hwnd, SW_SHOW);
      SetForegroundWindow(hwnd);
      return;
    }
    if (base::json::number(&*msg, "id") != kBindingId) return;
    // Each call runs on its own thread and answers may overtake one another; the echoed seq tells
    // the page which call an answer belongs to.
    int64_t seq = base::json::number(&*msg, "seq");
    std::string op = base::json::str(&*msg, "op"), params = base::json::str(&*msg, "params");
    tasks.start([this, seq, op, params] {
      // The capture's initializer runs Call here, on the task's thread, while the function object
      // is being built. Only the body, which touches the view, waits for the UI thread. Moving
      // Call into the body would block the message loop for as long as it takes.
      auto* f = new std::function<void()>([this, seq, answer = Call(app, this, op, params)] {
        base::json::Object back{{"seq", seq}, {"answer", answer}};
        view->PostWebMessageAsJson(sys::internal::Wide(base::json::Write(back)).c_str());
      });
      post(f);
    });
  }

  // Keeps the view on the page's origin. Any other target is cancelled first, and is then handed
  // to the system only if the user started the navigation and the URI is a web address; a script's
  // own redirect just ends.
  void navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    std::string u = sys::internal::Utf8(uri);
    CoTaskMemFree(uri);
    if (onPageOrigin(u)) return;
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user && opensExternally(u)) ShellExecuteW(nullptr, L"open", sys::internal::Wide(u).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  // Runs once the controller exists. The filter and handlers go in before Navigate, because the
  // very first page request is already answered by serve().
  void attach() {
    view->AddWebResourceRequestedFilter(kFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(Callback<ICoreWebView2WebResourceRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) { serve(a); return S_OK; }).Get(), nullptr);
    view->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) { message(a); return S_OK; }).Get(), nullptr);
    view->add_NavigationStarting(Callback<ICoreWebView2NavigationStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { navigation(a); return S_OK; }).Get(), nullptr);
    view->add_NewWindowRequested(Callback<ICoreWebView2NewWindowRequestedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
          // Handled with no new window supplied means that WebView2 opens none of its own.
          a->put_Handled(TRUE);
          LPWSTR uri = nullptr;
          a->get_Uri(&uri);
          BOOL user = FALSE;
          a->get_IsUserInitiated(&user);
          std::string u = sys::internal::Utf8(uri);
          CoTaskMemFree(uri);
          if (user && opensExternally(u)) ShellExecuteW(nullptr, L"open", sys::internal::Wide(u).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
          return S_OK;
        }).Get(), nullptr);
    // The order is alpha, red, green, blue: 255 makes it opaque.
    COREWEBVIEW2_COLOR bg{255, 241, 247, 251};
    ComPtr<ICoreWebView2Controller2> c2;
    // A runtime without this newer interface keeps its default background.
    if (SUCCEEDED(controller.As(&c2))) c2->put_DefaultBackgroundColor(bg);
    RECT rc;
    GetClientRect(hwnd, &rc);
    // WM_SIZE messages that came before the controller existed were skipped, so the first size is
    // set by hand.
    controller->put_Bounds(rc);
    view->Navigate(L"https://zarn.app/");
  }

  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Null for the messages sent during CreateWindowExW, since run() stores the pointer only
    // afterwards; cases that use it check first.
    auto* self = reinterpret_cast<Shell*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (m) {
      case kRunOnUi: {
        // Takes ownership before the call, so the function is freed even if it throws.
        std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(l));
        (*f)();
        return 0;
      }
      case WM_SIZE:
        if (self != nullptr && self->controller) {
          RECT rc;
          GetClientRect(h, &rc);
          self->controller->put_Bounds(rc);
        }
        return 0;
      case WM_GETMINMAXINFO:
        reinterpret_cast<MINMAXINFO*>(l)->ptMinTrackSize = {kWindowMinWidth, kWindowMinHeight};
        return 0;
      case WM_CLOSE:
        // The close choice (keep, park) comes with the tray work: closing closes.
        if (self != nullptr) self->app.stopping.store(true);
        // Sends WM_DESTROY before it returns, which posts the quit message that ends the loop in
        // run().
        DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }

  // Creates the hidden window, starts WebView2 and pumps messages until a quit. Returns 0 after a
  // normal close and 1 when WebView2 cannot be set up.
  int run() {
    assets = desktopAssets([](std::string_view p) { return web::embeddedFile(p); });
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Shell::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    // WS_POPUP leaves out the title bar, while WS_THICKFRAME keeps the window resizable.
    hwnd = CreateWindowExW(0, kClass, sys::internal::Wide(kWindowTitle).c_str(), WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX,
                           CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    std::wstring folder = sys::internal::Wide(dataDir + "\\WebView");
    // Only starts the work: environment and controller arrive later through the message loop
    // below. hr therefore covers the start alone, and later failures end the loop with
    // PostQuitMessage(1).
    HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(nullptr, folder.c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([this](HRESULT r, ICoreWebView2Environment* e) {
          if (FAILED(r)) { PostQuitMessage(1); return S_OK; }
          // Kept because serve() needs the environment to build each response.
          env = e;
          return env->CreateCoreWebView2Controller(hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
              [this](HRESULT r2, ICoreWebView2Controller* c) {
                if (FAILED(r2)) { PostQuitMessage(1); return S_OK; }
                controller = c;
                controller->get_CoreWebView2(&view);
                attach();
                return S_OK;
              }).Get());
        }).Get());
    if (FAILED(hr)) return 1;
    // The warm-up runs beside the loop, and its result is dropped, so a failed ping does not
    // affect the window.
    tasks.start([this] {
      if (auto c = connect(app); c.ok()) (void)exchange(std::move(*c), "ping", nullptr, std::chrono::seconds(30));
    });
    MSG msg;
    int code = 0;
    // GetMessageW gives 0 for WM_QUIT and -1 on an error; comparing with > 0 stops on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // wParam is the value given to PostQuitMessage: 0 from WM_DESTROY, 1 from a failed setup.
    if (msg.message == WM_QUIT) code = static_cast<int>(msg.wParam);
    // A failed setup quits without passing through WM_CLOSE, so the flag is set here too, ahead of
    // the join.
    app.stopping.store(true);
    // Tasks use this Shell through their captured pointer, so they must end before the caller
    // destroys it.
    tasks.joinAll();
    return code;
  }
};

}  // namespace

// Takes the marker before anything else, so a process that cannot mark itself ends with 1 and a
// message before it has a window. The local mark is held until the return, past the whole of
// shell.run().
int windowRole(App& app, const std::string& dataDir, const std::vector<std::string>&) {
  auto mark = markWindow(app);
  if (!mark.ok()) {
    std::fputs((mark.error().text() + "\n").c_str(), stderr);
    return 1;
  }
  // WebView2 needs a single-threaded apartment with a message loop on its thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Shell shell(app, dataDir);
  int code = shell.run();
  CoUninitialize();
  return code;
}

}  // namespace zarn::desktop
