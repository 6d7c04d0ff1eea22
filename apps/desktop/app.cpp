/*
 * Keeps the outcomes of the last test and real notification behind one mutex and hands out copies,
 * so callers hold no reference into the guarded state.
 */
#include "apps/desktop/app.h"

namespace zarn::desktop {

std::optional<boost::json::object> App::lastTest() {
  base::MutexLock lock(reports_);
  return lastTest_;
}
std::optional<boost::json::object> App::lastDelivery() {
  base::MutexLock lock(reports_);
  return lastDelivery_;
}
void App::setLastTest(boost::json::object r) {
  base::MutexLock lock(reports_);
  lastTest_ = std::move(r);
}
void App::setLastDelivery(boost::json::object r) {
  base::MutexLock lock(reports_);
  lastDelivery_ = std::move(r);
}

}  // namespace zarn::desktop
