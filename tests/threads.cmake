# --- concurrency and repeated requests ---
find_package(Threads REQUIRED)
kd_add_test(test_threads test_threads.cpp)
target_link_libraries(test_threads PRIVATE Threads::Threads)

# test_oom for a run under LeakSanitizer (scripts/reliability.sh builds it and runs it with the
# sanitizer runtime preloaded): the same sweep, with the interposer forwarding to the next
# malloc in the lookup order instead of glibc's own entry points, which no sanitizer sees.
# Not part of the normal build or of ctest.
if(TARGET test_oom)
  add_executable(test_oom_lsan EXCLUDE_FROM_ALL test_oom.cpp support/alloc_fail.cpp
                               support/alloc_fail_lsan.cpp)
  target_compile_options(test_oom_lsan PRIVATE -Wall -Wextra)
  target_compile_definitions(test_oom_lsan PRIVATE
    __libc_malloc=kd_next_malloc __libc_calloc=kd_next_calloc
    __libc_realloc=kd_next_realloc __libc_free=kd_next_free)
  target_include_directories(test_oom_lsan PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_oom_lsan PRIVATE kd_test_support GTest::gtest_main PkgConfig::YYJSON
                                              kestrune_drv ${CMAKE_DL_LIBS})
endif()
