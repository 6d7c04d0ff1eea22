// A fixture for tests that drive the real `zarn --background` (ZARN_BINARY)
// with the real Codex and the fake model: a browser test skips where
// Chromium or the npm Codex binary is missing. Only for tests.
//
//   void SetUp() override {
//     StartBackground(rules);
//     if (IsSkipped() || HasFatalFailure()) return;
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "apps/desktop/app.h"
#include "apps/desktop/testing/shell_fixture.h"
#include "core/session/testing/session_fixture.h"
#include "tests/e2e/access/pc.h"
#include "tests/e2e/transport/remote_fixture.h"

namespace zarn::e2e {

class BackgroundFixture : public desktop::testing::ShellFixture {
 protected:
  // The model answers by rules (its rules file's text); the background is
  // started by the first call.
  void StartBackground(const std::string& rules) {
    if (!BrowserAvailable()) GTEST_SKIP() << "/usr/bin/chromium is not installed";
    ShellFixture::SetUp();
    work_ = useRealCodex();
    if (work_.empty()) GTEST_SKIP() << "the npm Codex binary is not installed";
    model_.Rules(rules);
    ASSERT_TRUE(model_.Start()) << model_.error();
    model_.UseFrom(home_);
    app_ = std::make_unique<desktop::App>(pipe(), binary());
    pc_ = std::make_unique<Pc>(*app_);
  }
  void TearDown() override {
    pc_.reset();
    ShellFixture::TearDown();  // stops the background
    app_.reset();
    svc_.reset();
  }
  std::string binary() const override { return ZARN_BINARY; }

  // A desktop call over the pipe; null (and a failure) when it is refused.
  boost::json::value Desk(const std::string& op, boost::json::object params = {}) {
    auto r = pc_->Local(op, std::move(params));
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : boost::json::value(nullptr);
  }

  session::testing::FakeModelServer model_{tmp_.Sub("rules.json")};
  std::unique_ptr<desktop::App> app_;
  std::string work_;
  std::unique_ptr<Pc> pc_;
  std::unique_ptr<ControlService> svc_;
};

}  // namespace zarn::e2e
