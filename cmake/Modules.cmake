# moxel_module(<dir> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# Builds src/<dir> into the static library moxel_<dir with / as _>. Headers are included as
# "<dir>/<header>.h" from src/. PUBLIC names what the module's headers include, so that its
# users get it too; PRIVATE what only its sources use.
function(moxel_module dir)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "moxel_module(${dir}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  string(REPLACE "/" "_" name "moxel_${dir}")
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE} moxel_build_options)
endfunction()

# moxel_test(<name> LABELS ... SOURCES ... DEPS ...)
# One GoogleTest executable, registered with CTest with its labels. Tests find the trees in the
# environment variables MOXEL_SOURCE_DIR and MOXEL_BINARY_DIR.
function(moxel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "moxel_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  # test_env.cpp is compiled into each program rather than the support library, whose unused
  # objects the linker would drop.
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_env.cpp)
  target_compile_definitions(${name} PRIVATE MOXEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             MOXEL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} moxel_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main moxel_build_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
