# Shared build rules: warnings, sanitizers and the component/test helpers.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(ZARN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZARN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ZARN_THREAD_SAFETY)
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

# zarn_component(NAME SOURCES ... DEPS ...): static library zarn_NAME.
function(zarn_component name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zarn_${name} STATIC ${Z_SOURCES})
  target_include_directories(zarn_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarn_${name} PUBLIC ${Z_DEPS} Threads::Threads)
endfunction()

# Platform files: foo_linux.cpp / foo_windows.cpp and their tests
# foo_linux_test.cpp / foo_windows_test.cpp, built only for their target.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(ZARN_PLATFORM windows)
else()
  set(ZARN_PLATFORM linux)
endif()
function(zarn_foreign_platform file out)
  set(foreign FALSE)
  if(file MATCHES "_(linux|windows)(_integration)?(_test)?\\.cpp$" AND NOT CMAKE_MATCH_1 STREQUAL ZARN_PLATFORM)
    set(foreign TRUE)
  endif()
  set(${out} ${foreign} PARENT_SCOPE)
endfunction()

include(GoogleTest)

# zarn_test(NAME LABEL SOURCES ... DEPS ...): a GoogleTest binary whose cases carry LABEL.
function(zarn_test name label)
  cmake_parse_arguments(Z "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 120)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${Z_TIMEOUT} ENVIRONMENT "${Z_ENV}")
endfunction()

# zarn_directory(NAME DEPS ... [UNIT_DEPS ...] [INTEGRATION_DEPS ...] [TESTING_DEPS ...]
#                [UNIT_ENV ...] [INTEGRATION_ENV ...]):
# the component of the current directory. Sources are globbed: *.cpp is the
# library (platform files *_windows.cpp / *_linux.cpp chosen by platform),
# testing/*.cpp the component's test helpers (NAME_testing: zarn_NAME_testing,
# linked into both test binaries; an interface library when the helpers are
# headers only), *_test.cpp the unit tests (NAME_test, label unit) and
# *_integration_test.cpp the integration tests (NAME_integration_test).
function(zarn_directory name)
  cmake_parse_arguments(Z "" "" "DEPS;UNIT_DEPS;INTEGRATION_DEPS;TESTING_DEPS;INTEGRATION_ENV;UNIT_ENV" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib "")
  set(helpers "")
  set(unit "")
  set(integ "")
  set(testing_dir "${CMAKE_CURRENT_SOURCE_DIR}/testing/")
  foreach(f ${all})
    string(FIND "${f}" "${testing_dir}" in_testing)
    zarn_foreign_platform(${f} foreign)
    if(foreign)
      # another platform's file or test
    elseif(f MATCHES "_integration_test\\.cpp$")
      list(APPEND integ ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND unit ${f})
    elseif(in_testing EQUAL 0)
      list(APPEND helpers ${f})
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  if(NOT lib)
    return()  # nothing built here yet
  endif()
  zarn_component(${name} SOURCES ${lib} DEPS ${Z_DEPS})
  if(helpers)
    add_library(zarn_${name}_testing STATIC ${helpers})
    target_link_libraries(zarn_${name}_testing PUBLIC zarn_${name} zarn_testsupport ${Z_TESTING_DEPS}
      GTest::gmock GTest::gtest)
  else()
    add_library(zarn_${name}_testing INTERFACE)
    target_link_libraries(zarn_${name}_testing INTERFACE zarn_${name} ${Z_TESTING_DEPS})
  endif()
  if(unit)
    zarn_test(${name}_test unit SOURCES ${unit}
      DEPS zarn_${name} zarn_${name}_testing ${Z_UNIT_DEPS} ENV ${Z_UNIT_ENV})
  endif()
  if(integ)
    zarn_test(${name}_integration_test integration TIMEOUT 300
      SOURCES ${integ} DEPS zarn_${name} zarn_${name}_testing ${Z_INTEGRATION_DEPS} ENV ${Z_INTEGRATION_ENV})
  endif()
endfunction()
