/*
 * Turns an error from Codex into a message that tells the user what to do, going by words in its
 * text first and by its numeric code second.
 */
#include "core/session/internal/native_error.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace zarn::session {
namespace {

bool containsAny(const std::string& s, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (s.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string NativeError::Error() const {
  std::string m = Message;
  // The search words are lower case, so the text is lowered to match.
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first match wins: "login timeout" reports the lost login, not the network.
  if (containsAny(m, {"auth", "login", "401"})) return "Codex 原生登录已失效，请在执行电脑重新登录 Codex";
  if (containsAny(m, {"locked", "writer", "already in use", "already loaded"}))
    return "原会话由其他客户端管理，请刷新后查看可用操作";
  if (containsAny(m, {"not found", "no rollout"})) return "Codex 未找到原会话或轮次，请刷新";
  if (containsAny(m, {"expected turn", "no active turn"})) return "原轮次已结束或发生变化，请刷新";
  if (containsAny(m, {"network", "connect", "stream disconnected", "timeout"}))
    return "Codex 无法连接模型，请检查模型服务和网络";
  if (Code == -32601) return "本机 Codex 版本不支持该操作";
  if (Code == -32602) return "Codex 不接受当前参数，请检查模型、输入和版本";
  return "Codex 返回错误 (" + std::to_string(Code) + ")，请在原会话核对结果";
}

base::Error NativeError::asError() const {
  // The detail holds its own copy, so it outlives this object.
  return base::WithDetail(Error(), std::make_shared<NativeError>(*this));
}

}  // namespace zarn::session
