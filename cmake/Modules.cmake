# moxel_module(<dir> SOURCES ... DEPS ...)
# Builds src/<dir> into the static library moxel_<dir with / as _>. Headers are included as
# "<dir>/<header>.h" from src/.
function(moxel_module dir)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" name "moxel_${dir}")
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# moxel_test(<name> LABELS ... SOURCES ... DEPS ...)
# One GoogleTest executable, registered with CTest with its labels. Tests find the trees in the
# environment variables MOXEL_SOURCE_DIR and MOXEL_BINARY_DIR.
function(moxel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_env.cpp)
  target_compile_definitions(${name} PRIVATE MOXEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             MOXEL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
