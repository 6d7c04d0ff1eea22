// Scripted replies of the fake model server (Responses API stream events),
// for the engine's tests against the real Codex. Only for tests.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/base/json.h"

namespace zarn::session::testing {

inline boost::json::object ModelEvent(const char* type, boost::json::object rest) {
  rest["type"] = type;
  return rest;
}

// One assistant message streamed in `parts`; with `hang` the stream stops
// after the first part and stays open.
inline boost::json::array Streamed(const std::vector<std::string>& parts, bool hang = false) {
  namespace bj = boost::json;
  std::string whole;
  for (const auto& p : parts) whole += p;
  bj::object done{{"type", "message"}, {"id", "msg_m"}, {"role", "assistant"}, {"status", "completed"},
                  {"content", bj::array{{{"type", "output_text"}, {"text", whole}, {"annotations", bj::array{}}}}}};
  bj::object started = done;
  started["status"] = "in_progress";
  started["content"] = bj::array{};
  bj::array out{ModelEvent("response.created", {{"response", {{"id", "resp_m"}}}}),
                ModelEvent("response.output_item.added", {{"output_index", 0}, {"item", started}})};
  for (const auto& p : parts) {
    out.push_back(ModelEvent("response.output_text.delta",
                             {{"item_id", "msg_m"}, {"output_index", 0}, {"content_index", 0}, {"delta", p}}));
    if (hang) return out;
  }
  out.push_back(ModelEvent("response.output_item.done", {{"output_index", 0}, {"item", done}}));
  out.push_back(ModelEvent("response.completed",
                           {{"response",
                             {{"id", "resp_m"},
                              {"usage", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}}}}}));
  return out;
}

// A reply that makes one function call.
inline boost::json::array Call(const std::string& name, const boost::json::object& args) {
  namespace bj = boost::json;
  bj::object call{{"type", "function_call"}, {"id", "fc_" + name}, {"call_id", "call_" + name},
                  {"name", name}, {"arguments", base::json::Write(args)}, {"status", "completed"}};
  return bj::array{ModelEvent("response.created", {{"response", {{"id", "resp_" + name}}}}),
                   ModelEvent("response.output_item.done", {{"output_index", 0}, {"item", call}}),
                   ModelEvent("response.completed", {{"response", {{"id", "resp_" + name}}}})};
}

// A reply that runs one shell command.
inline boost::json::array Command(const std::string& cmd) {
  return Call("exec_command", {{"cmd", cmd}, {"yield_time_ms", 2000}});
}

// A plain answer, as the model's last word on a turn.
inline boost::json::array Said(const std::string& text) {
  namespace bj = boost::json;
  bj::object msg{{"type", "message"}, {"id", "msg_said"}, {"role", "assistant"}, {"status", "completed"},
                 {"content", bj::array{{{"type", "output_text"}, {"text", text}, {"annotations", bj::array{}}}}}};
  return bj::array{ModelEvent("response.created", {{"response", {{"id", "resp_said"}}}}),
                   ModelEvent("response.output_item.done", {{"output_index", 0}, {"item", msg}}),
                   ModelEvent("response.completed", {{"response", {{"id", "resp_said"}}}})};
}

}  // namespace zarn::session::testing
