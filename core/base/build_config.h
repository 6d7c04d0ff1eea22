// Which platform this build targets; the one place that tests the compiler's macros.
#pragma once

#if defined(_WIN32)
#define ZARN_OS_WINDOWS 1
#elif defined(__linux__)
#define ZARN_OS_LINUX 1
#else
#error "unsupported platform"
#endif
