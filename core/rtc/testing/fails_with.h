// Test-only: EXPECT_TRUE(FailsWith(status, kErrX)) without aborting on a
// status that unexpectedly succeeded.
#pragma once

#include <gtest/gtest.h>

#include "core/base/error.h"

namespace zarn::rtc::testing {

inline ::testing::AssertionResult FailsWith(const base::Status& status,
                                            const base::Sentinel& sentinel) {
  if (status.ok()) return ::testing::AssertionFailure() << "succeeded; wanted: " << sentinel.text;
  if (!base::Is(status.error(), sentinel)) {
    return ::testing::AssertionFailure() << "failed with: " << status.error().text();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zarn::rtc::testing
