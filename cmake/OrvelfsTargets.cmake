# Helpers that keep each folder's CMakeLists.txt short.

# orvelfs_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TSAN])
#   One GoogleTest executable; each test case becomes its own CTest test,
#   labelled with LABELS. TSAN marks a suite that the ThreadSanitizer pass runs.
function(orvelfs_add_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(orvelfs_tsan_suites ${name})
  endif()
  # gtest_discover_tests flattens its PROPERTIES list, so the labels travel as one
  # label ("log-tsan"); ctest -L takes a regular expression, so -L tsan still finds it.
  string(JOIN "-" labels ${labels})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# orvelfs_add_bench(<name> SOURCES ... [LIBS ...])
function(orvelfs_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

if(NOT TARGET orvelfs_tsan_suites)
  add_custom_target(orvelfs_tsan_suites)
endif()
