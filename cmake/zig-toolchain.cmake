# Cross toolchain for the portable Linux wheels: `zig c++` (clang with its own libc++ and the
# glibc stubs of any version) targeting glibc 2.17, so the module runs on manylinux2014 systems.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DOSTREL_ZIG_ARCH=aarch64 ...
#
# OSTREL_ZIG_ARCH: x86_64 (default) or aarch64. ZIG: the zig executable (default: the one of the
# `ziglang` package of the first python3 on PATH, or `zig` on PATH). The C++ runtime is linked
# statically and the module exports nothing but its init function (CMakeLists.txt).
set(OSTREL_ZIG_ARCH "x86_64" CACHE STRING "Target architecture of the zig toolchain")
set(OSTREL_ZIG_GLIBC "2.17" CACHE STRING "Oldest glibc the built module runs on")
# try_compile projects read this file again; these carry the choice into them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_ZIG_ARCH OSTREL_ZIG_GLIBC ZIG)

if(NOT ZIG)
  if(DEFINED ENV{ZIG})
    set(ZIG "$ENV{ZIG}")
  else()
    find_program(_python3 python3)
    if(_python3)
      execute_process(
        COMMAND ${_python3} -c "import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
        OUTPUT_VARIABLE _zig OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT _zig OR NOT EXISTS "${_zig}")
      find_program(_zig zig REQUIRED)
    endif()
    set(ZIG "${_zig}")
  endif()
  set(ZIG "${ZIG}" CACHE FILEPATH "The zig executable")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${OSTREL_ZIG_ARCH})
set(_target "${OSTREL_ZIG_ARCH}-linux-gnu.${OSTREL_ZIG_GLIBC}")

# CMake wants one executable per tool, so each zig subcommand gets a small wrapper. It names the
# zig version, so a new zig rewrites it and compiler caches keyed on it see a new compiler.
execute_process(COMMAND "${ZIG}" version OUTPUT_VARIABLE _zig_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_wrappers "${CMAKE_BINARY_DIR}/zig-${_target}")
file(MAKE_DIRECTORY "${_wrappers}")
foreach(_tool IN ITEMS c++ cc ar ranlib)
  if(_tool STREQUAL "c++" OR _tool STREQUAL "cc")
    set(_cmd "\"${ZIG}\" ${_tool} -target ${_target}")
  else()
    set(_cmd "\"${ZIG}\" ${_tool}")
  endif()
  file(WRITE "${_wrappers}/${_tool}.tmp" "#!/bin/sh\n# zig ${_zig_version}\nexec ${_cmd} \"$@\"\n")
  file(COPY_FILE "${_wrappers}/${_tool}.tmp" "${_wrappers}/${_tool}" ONLY_IF_DIFFERENT)
  file(CHMOD "${_wrappers}/${_tool}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${_wrappers}/cc")
set(CMAKE_CXX_COMPILER "${_wrappers}/c++")
set(CMAKE_AR "${_wrappers}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_wrappers}/ranlib" CACHE FILEPATH "" FORCE)
set(OSTREL_PORTABLE_MODULE ON CACHE BOOL "" FORCE)

# Headers and libraries come from zig's own sysroot, never the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
