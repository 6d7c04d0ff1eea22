// Starting the background process when the user logs in.
//
//   ZARN_RETURN_IF_ERROR(sys::SetAutoStart(true));   // "<exe>" --background
//
// Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/zarn-ostrel.desktop
// (else ~/.config/...), written whole through a temporary file. Windows: the
// value ZarnOstrel under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
// Switching off when no entry exists is no error.
//
// Thread-safe. Errors carry the OS failure (OsError on Linux).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

base::Status SetAutoStart(bool on);

// The entry's file (Linux) for the current environment; "" when there is no home.
std::string AutoStartPath();
// The desktop entry's Exec value that starts exe with --background.
std::string AutoStartExec(std::string_view exe);

}  // namespace zarn::sys
