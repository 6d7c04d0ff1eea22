// Which announced data channels a peer connection keeps: the first one
// labelled "zarn.v1", and nothing else.
//
// Thread-safe: Admit is one atomic test-and-set.
#pragma once

#include <atomic>
#include <string_view>

namespace zarn::rtc::internal {

class ChannelAdmission {
 public:
  explicit ChannelAdmission(std::string_view label) : label_(label) {}
  // True exactly once, for the first channel with the label.
  bool Admit(std::string_view label) {
    if (label != label_) return false;
    return !accepted_.exchange(true);
  }

 private:
  const std::string_view label_;
  std::atomic<bool> accepted_{false};
};

}  // namespace zarn::rtc::internal
