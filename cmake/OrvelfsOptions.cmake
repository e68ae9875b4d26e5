# Compiler flags shared by every target of the project.
if(ORVELFS_ASAN AND ORVELFS_TSAN)
  message(FATAL_ERROR "ORVELFS_ASAN and ORVELFS_TSAN cannot be combined")
endif()

add_compile_options(-Wall -Wextra -Werror)
add_compile_definitions(_GNU_SOURCE)

if(ORVELFS_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVELFS_TSAN)
  # g++ 12 misreads the instrumented moves of std::variant as uninitialised reads.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_package(Threads REQUIRED)
