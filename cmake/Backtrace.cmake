# GCC's libbacktrace (libgcc-12-dev, installed with g++): symbolizes stack traces from the
# program's own DWARF line tables and symbol table. It is a static library, so the package
# gains no run-time dependency. The compiler knows where its copy lives; clang finds the GCC
# installation's copy the same way.
if(NOT TARGET Moxel::backtrace)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE moxel_backtrace_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include/backtrace.h
                  OUTPUT_VARIABLE moxel_backtrace_header OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${moxel_backtrace_lib}" OR NOT EXISTS "${moxel_backtrace_lib}" OR
     NOT IS_ABSOLUTE "${moxel_backtrace_header}" OR NOT EXISTS "${moxel_backtrace_header}")
    message(FATAL_ERROR "libbacktrace not found beside ${CMAKE_CXX_COMPILER} (libgcc-12-dev)")
  endif()
  get_filename_component(moxel_backtrace_include "${moxel_backtrace_header}" DIRECTORY)
  add_library(Moxel::backtrace STATIC IMPORTED GLOBAL)
  set_target_properties(Moxel::backtrace PROPERTIES
    IMPORTED_LOCATION "${moxel_backtrace_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${moxel_backtrace_include}")
endif()
