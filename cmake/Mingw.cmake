# The Windows check (preset mingw). Debian has no mingw builds of OpenSSL,
# SQLite, RE2 or Boost's libraries, so only core/base (less what needs
# OpenSSL or SQLite) and core/sys are linked, with their tests and a child
# program for the process cases; they run under wine. Every other portable
# library source compiles as objects against Debian's headers, so that no
# POSIX call can creep into portable code.
#
# Components are found by the same globs as zarn_directory; not compiled here:
set(ZARN_MINGW_EXCLUDED_DIRS core/rtc apps/desktop)   # GStreamer, the Linux desktop shell
set(ZARN_MINGW_EXCLUDED_FILES "_gtk\\.cpp$")          # GTK files anywhere

enable_testing()
find_package(Threads REQUIRED)

# Never the system include folder: glibc's headers would shadow mingw's.
# Boost comes through a folder holding only boost/, and the headers the
# object-only sources need through one holding only those.
set(zarn_boost_include ${CMAKE_BINARY_DIR}/include-boost)
set(zarn_foreign_include ${CMAKE_BINARY_DIR}/include-foreign)
file(MAKE_DIRECTORY ${zarn_boost_include} ${zarn_foreign_include}/openssl)
file(CREATE_LINK /usr/include/boost ${zarn_boost_include}/boost SYMBOLIC)
file(CREATE_LINK /usr/include/re2 ${zarn_foreign_include}/re2 SYMBOLIC)
file(CREATE_LINK /usr/include/sqlite3.h ${zarn_foreign_include}/sqlite3.h SYMBOLIC)
file(GLOB zarn_openssl_headers /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h)
foreach(h ${zarn_openssl_headers})
  get_filename_component(n ${h} NAME)
  file(CREATE_LINK ${h} ${zarn_foreign_include}/openssl/${n} SYMBOLIC)
endforeach()

set(zarn_windows_defs _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# -Wrestrict: GCC 12 false positives inside std::string.
set(zarn_werror -Werror -Wno-restrict)

add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Boost.JSON and Boost.URL from their src.hpp.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_src.cpp
  CONTENT "#include <boost/json/src.hpp>\n#include <boost/url/src.hpp>\n")
add_library(zarn_boost_src STATIC ${CMAKE_BINARY_DIR}/boost_src.cpp)
target_include_directories(zarn_boost_src SYSTEM PUBLIC ${zarn_boost_include})
target_compile_definitions(zarn_boost_src PUBLIC ${zarn_windows_defs})
target_link_libraries(zarn_boost_src PUBLIC ws2_32 mswsock)

# The sources of one component directory, split as zarn_directory does.
function(zarn_mingw_sources dir lib_out unit_out)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  set(lib "")
  set(unit "")
  foreach(f ${all})
    zarn_foreign_platform(${f} foreign)
    if(foreign OR f MATCHES "${ZARN_MINGW_EXCLUDED_FILES}" OR f MATCHES "_integration_test\\.cpp$")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND unit ${f})
    elseif(f MATCHES "/testing/")
      # test helpers: tests only
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${lib_out} ${lib} PARENT_SCOPE)
  set(${unit_out} ${unit} PARENT_SCOPE)
endfunction()

# A file that needs a library Debian has no mingw build of.
function(zarn_needs_foreign file out)
  file(STRINGS ${file} hits REGEX "#include [<\"](openssl/|sqlite3\\.h|re2/)")
  if(hits)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(zarn_mingw_test name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_compile_options(${name} PRIVATE ${zarn_werror})
  target_link_libraries(${name} PRIVATE ${Z_DEPS} gmock gtest_main)
  # Listed when ctest runs, inside the prefix the job prepared: listing at
  # build time would start wine in the user's default prefix.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

set(zarn_objects "")
set(zarn_linked base sys)

# core/base: linked less OpenSSL and SQLite.
zarn_mingw_sources(core/base base_lib base_unit)
set(base_linked "")
foreach(f ${base_lib})
  zarn_needs_foreign(${f} foreign)
  if(foreign)
    list(APPEND zarn_objects ${f})
  else()
    list(APPEND base_linked ${f})
  endif()
endforeach()
set(base_tests "")
foreach(f ${base_unit})
  zarn_needs_foreign(${f} foreign)
  string(REGEX REPLACE "_test\\.cpp$" ".cpp" tested ${f})
  if(NOT foreign AND NOT tested IN_LIST zarn_objects)
    list(APPEND base_tests ${f})
  endif()
endforeach()
add_library(zarn_base STATIC ${base_linked})
target_include_directories(zarn_base PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(zarn_base PRIVATE ${zarn_werror})
target_link_libraries(zarn_base PUBLIC zarn_boost_src Threads::Threads)

# core/sys: linked, with its tests and the child program of the process cases.
zarn_mingw_sources(core/sys sys_lib sys_unit)
add_library(zarn_sys STATIC ${sys_lib})
target_compile_options(zarn_sys PRIVATE ${zarn_werror})
target_link_libraries(zarn_sys PUBLIC zarn_base ntdll ole32 shell32 advapi32)

add_library(zarn_testsupport STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
target_include_directories(zarn_testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zarn_testsupport PUBLIC zarn_base gtest)
target_compile_definitions(zarn_testsupport PRIVATE
  ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZARN_FAKE_CODEX_PATH="" ZARN_REAL_CODEX_PATH="")

zarn_mingw_test(base_test SOURCES ${base_tests} DEPS zarn_base)

add_executable(sys_test_child ${PROJECT_SOURCE_DIR}/tests/fakes/sys_test_child.cpp)
target_compile_options(sys_test_child PRIVATE ${zarn_werror})
target_compile_definitions(sys_test_child PRIVATE ${zarn_windows_defs})
zarn_mingw_test(sys_test SOURCES ${sys_unit} DEPS zarn_sys zarn_testsupport)
# Wine's drive Z: is the Unix root.
string(REPLACE "/" "\\\\" zarn_child_win "Z:${CMAKE_BINARY_DIR}/sys_test_child.exe")
target_compile_definitions(sys_test PRIVATE ZARN_TEST_CHILD="${zarn_child_win}")
add_dependencies(sys_test sys_test_child)

# Every other component: its library sources as objects.
file(GLOB zarn_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/core/* ${PROJECT_SOURCE_DIR}/apps/*)
foreach(d ${zarn_dirs})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
  if(NOT IS_DIRECTORY ${d} OR NOT EXISTS ${d}/CMakeLists.txt OR rel IN_LIST ZARN_MINGW_EXCLUDED_DIRS)
    continue()
  endif()
  get_filename_component(leaf ${d} NAME)
  if(leaf IN_LIST zarn_linked)
    continue()
  endif()
  zarn_mingw_sources(${rel} lib unit)
  list(APPEND zarn_objects ${lib})
endforeach()
add_library(zarn_portable_objects OBJECT ${zarn_objects})
target_include_directories(zarn_portable_objects PRIVATE ${PROJECT_SOURCE_DIR})
target_include_directories(zarn_portable_objects SYSTEM PRIVATE ${zarn_boost_include} ${zarn_foreign_include})
target_compile_definitions(zarn_portable_objects PRIVATE ${zarn_windows_defs})
target_compile_options(zarn_portable_objects PRIVATE ${zarn_werror})
