/*
 * Answers one page call with JSON text, whether it succeeds or fails. The parameters are checked
 * for size and shape first, then the op name picks a road: a refusal made here, a window action
 * through the hooks, a raw read, or the general forward to the background. Replies made here go
 * through one encoder, while raw reads hand back the background's own bytes. The order of the op
 * tests matters, since whatever matches none of them is forwarded.
 */
#include "apps/desktop/binding.h"

#include <chrono>
#include <optional>

#include "apps/desktop/errors.h"
#include "apps/desktop/pipe_client.h"
#include "apps/desktop/raw_exchange.h"
#include "core/sys/local_ipc.h"

namespace zarn::desktop {
namespace {

using std::chrono::milliseconds;

constexpr auto kFocusDial = milliseconds(250);
constexpr auto kFocusExchange = milliseconds(2000);

// Drops one trailing newline, so the page gets the bare JSON text without the line ending.
std::string answer(const reply& r) {
  std::string text = encodeReply(r);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string failure(const base::Sentinel& s) {
  reply r;
  r.error = s.text;
  return answer(r);
}

std::string failure(const base::Error& e) {
  reply r;
  r.error = e.text();
  return answer(r);
}

std::string success(json::Value v) {
  reply r;
  r.data = std::move(v);
  return answer(r);
}

// Upload ops get the smaller limit: 4,194,305 bytes of parameters are refused for "uploadPart" but
// accepted for "send".
size_t limitOf(std::string_view op) {
  return op == "uploadPart" || op == "uploadCancel" || op == "uploadSubmit" ? kUploadParamsLimit : kParamsLimit;
}

// Dials the pipe directly instead of going through connect, so asking for focus doesn't start a
// background. JSON null arrives here as a null pointer and is refused, as is an object with
// members; "{}" passes.
std::string focusSharedDesktop(App& app, WindowHooks* window, const json::Object* params) {
  if (params == nullptr || !params->empty()) return failure(errFocusNoParams);
  auto conn = sys::LocalConn::Dial(app.pipe, kFocusDial);
  if (!conn.ok()) return failure(errFocusNoBackground);
  // Must be read before the exchange, which takes over the connection and closes it.
  uint32_t pid = serverPID(**conn);
  auto r = exchange(std::move(*conn), "settings", nullptr, kFocusExchange);
  if (!r.ok() || !r->error.empty() || pid == 0) return failure(errFocusUnknown);
  const json::Object* data = r->data ? r->data->if_object() : nullptr;
  if (data == nullptr || json::str(data, "desktopShare") != "connected") return failure(errFocusNotConnected);
  if (window == nullptr) return failure(errFocusUnknown);
  if (auto st = window->focusRunning(pid); !st.ok()) return failure(st.error());
  return success(true);
}

// The window is parked only after the background has answered without an error; otherwise it stays
// visible. The "visibleThread" road in rpc doesn't start a background.
std::string minimiseTray(App& app, WindowHooks* window) {
  auto r = rpc(app, "visibleThread", json::Object());
  if (!r.ok() || !r->error.empty()) return failure(errWindowKept);
  if (window == nullptr || !window->parkWindow(true)) return failure(errWindowKept);
  return success(true);
}

std::string raw(App& app, std::string_view op, const json::Object* params) {
  auto conn = connect(app);
  if (!conn.ok()) return failure(errRawLost);
  auto bytes = exchangeBytes(std::move(*conn), op, params, std::chrono::duration_cast<milliseconds>(kExchangeLimit));
  // The bytes are not decoded here, so a first byte of '{' is the one sign checked that they are a
  // reply object.
  if (!bytes.ok() || bytes->empty() || (*bytes)[0] != '{') return failure(errRawLost);
  return std::move(*bytes);
}

}  // namespace

std::string Call(App& app, WindowHooks* window, std::string_view op, std::string_view params) {
  // Checked before parsing, so oversized text costs no parse.
  if (params.size() > limitOf(op)) return failure(errBadRequest);
  auto parsed = json::Parse(params);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) return failure(errBadRequest);
  // p stays null for JSON null while args then refers to the empty object; ops that must tell null
  // from "{}" use p, the others args.
  const json::Object* p = parsed->if_object();
  const json::Object empty;
  const json::Object& args = p != nullptr ? *p : empty;

  if (op == "focusSharedDesktop") return focusSharedDesktop(app, window, p);
  if (op == "releaseTray") {
    std::string ticket;
    // A ticket that is missing or not a string, such as 7, leaves the text empty: nothing is
    // released, yet the answer is still success.
    if (const json::Value* t = json::Find(p, "ticket"); t != nullptr && t->is_string()) ticket = std::string(t->get_string());
    if (window != nullptr && !ticket.empty()) window->releaseParked(ticket);
    return success(true);
  }
  if (op == "minimiseTray") return minimiseTray(app, window);
  if (op == "applyCodex") return failure(errCodexByPicker);
  if (op == "pickCodex") return failure(args.empty() ? errNotYet : errCodexByPicker);
  // Without members the op falls through to the forward at the end, so the background answers it.
  if (op == "resetCodex" && !args.empty()) return failure(errCodexByPicker);
  if (op == "openWebsite") return failure(errWebsiteFromProject);
  if (op == "pickFolder") {
    if (window == nullptr) return failure(errNoFolder);
    auto path = window->pickFolder();
    if (!path.ok()) return failure(errNoFolder);
    return success(json::Value(*path));
  }
  if (op == "uploadPart" || op == "uploadCancel" || op == "uploadSubmit" || op == "saveAttachment" ||
      op == "diagnosticPreview" || op == "diagnosticSave") {
    return failure(errNotYet);
  }
  if (op == "threads" || op == "thread" || op == "attachment") return raw(app, op, p);
  return answer(forward(app, op, args));
}

}  // namespace zarn::desktop
