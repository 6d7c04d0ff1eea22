// Windows rules for relative paths, as pure functions built and tested on
// every platform: reserved device names and lexical locality (the path stays
// below the folder it is joined to).
//
//   winpath::IsReservedName("nul.txt")   // true: opens the NUL device
//   winpath::IsLocal("src/main.cpp")     // true
//   winpath::IsLocal("a/../../b")        // false: climbs out
//
// Both separators count. Thread-safe; no errors.
#pragma once

#include <string_view>

namespace zarn::sys::winpath {

// CON, PRN, AUX, NUL, COM and LPT followed by a digit or one of the
// superscript digits ¹ ² ³, CONIN$ and CONOUT$: any letter case, also
// followed by an extension or ':' (anything after them is ignored by the
// device lookup) and with trailing spaces.
bool IsReservedName(std::string_view element);

// Not empty, not rooted (no leading separator), no ':' anywhere (a drive or
// a stream), no reserved element, and lexically not climbing out with "..".
bool IsLocal(std::string_view p);

}  // namespace zarn::sys::winpath
