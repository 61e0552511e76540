# moxel_build_options: the warnings and sanitizers of every target of ours. Every library,
# executable and test links it PRIVATE; nothing is set with global compile or link options, so
# third-party code built in the tree is left alone.
add_library(moxel_build_options INTERFACE)
target_compile_options(moxel_build_options INTERFACE -Wall -Wextra -Wpedantic)
if(MOXEL_WERROR)
  target_compile_options(moxel_build_options INTERFACE -Werror)
endif()
# At -O3 GCC 12 reports false -Wrestrict inside std::string's operator+ (GCC bug 105651) and
# false -Wstringop-overread inside std::vector's comparison, so that a Release build would not
# build with -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(moxel_build_options INTERFACE -Wno-restrict -Wno-stringop-overread)
endif()

# Hardening, as Debian builds its packages: position-independent executables, the relocations
# read-only after start-up with every symbol bound at once, stack protectors, and the fortified
# libc calls, which need the optimiser (the Debug configuration has none). Sanitizer and fuzz
# builds bring checks of their own that the fortified calls would get in the way of.
target_compile_options(moxel_build_options INTERFACE -fPIE -fstack-protector-strong
  -fstack-clash-protection)
target_link_options(moxel_build_options INTERFACE -pie -Wl,-z,relro -Wl,-z,now)
if(NOT MOXEL_SANITIZE AND NOT MOXEL_FUZZ)
  target_compile_options(moxel_build_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
endif()

if(NOT MOXEL_SANITIZE)
  # No sanitizer: the option is empty (or OFF, as -DMOXEL_SANITIZE=OFF gives it).
elseif(MOXEL_SANITIZE STREQUAL "address")
  set(moxel_sanitizers address,undefined)
  target_compile_options(moxel_build_options INTERFACE -fno-sanitize-recover=undefined)
elseif(MOXEL_SANITIZE STREQUAL "thread")
  set(moxel_sanitizers thread)
else()
  message(FATAL_ERROR "MOXEL_SANITIZE is \"${MOXEL_SANITIZE}\"; use address, thread or leave it empty")
endif()
if(moxel_sanitizers)
  target_compile_options(moxel_build_options INTERFACE
    -fsanitize=${moxel_sanitizers} -fno-omit-frame-pointer)
  target_link_options(moxel_build_options INTERFACE -fsanitize=${moxel_sanitizers})
  # GCC's flow analysis reports false maybe-uninitialized warnings in instrumented code (inside
  # libstdc++'s regex and optional among others).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(moxel_build_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

if(MOXEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MOXEL_FUZZ needs clang (scripts/fuzz.sh sets it up)")
  endif()
  # Coverage instrumentation everywhere; only the fuzz targets link libFuzzer's main.
  target_compile_options(moxel_build_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
