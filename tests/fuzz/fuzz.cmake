# Fuzzing. With clang and -DKESTRUNE_DRV_FUZZ=ON: the libFuzzer targets fuzz_tree, fuzz_render
# and fuzz_query, each built with the library's sources instrumented, and fuzz_inventory, built
# with the command's reader of inventory files as well (scripts/fuzz.sh runs them).
# In every build: fuzz_<name>_replay, the same target code behind a plain main, and the ctest
# tests fuzz_replay.<target>, which run every seed and regression input through it.
option(KESTRUNE_DRV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(KD_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KD_FUZZ_TARGETS fuzz_tree fuzz_render fuzz_query)
if(KESTRUNE_DRV_BUILD_TOOLS)
  list(APPEND KD_FUZZ_TARGETS fuzz_inventory)
endif()
# The command's rooms that fuzz_inventory needs.
set(KD_FUZZ_TOOL)
foreach(room kd-utf8 kd-text kd-read kd-msg kd-record kd-out kd-order kd-inventory)
  list(APPEND KD_FUZZ_TOOL ${PROJECT_SOURCE_DIR}/tools/${room}.c)
endforeach()
set(KD_FUZZ_LIB_OPTIONS ${KESTRUNE_DRV_WARNINGS} -fno-exceptions -fno-rtti)
set(KD_FUZZ_CORE ${PROJECT_SOURCE_DIR}/src/kestrune_drv.cpp)
set(KD_FUZZ_BACKEND ${PROJECT_SOURCE_DIR}/src/drv_posix.cpp)
set(KD_FUZZ_FAKE ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_backend.cpp)

# The target code: its own file plus the checks; fuzz_render also brings the stand-in back-end.
function(kd_fuzz_target_code exe target)
  target_sources(${exe} PRIVATE ${KD_FUZZ_DIR}/${target}.cpp)
  target_include_directories(${exe} PRIVATE ${KD_FUZZ_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support
                                            ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tools)
  target_compile_features(${exe} PRIVATE cxx_std_20)
  target_compile_options(${exe} PRIVATE -Wall -Wextra)
  target_link_libraries(${exe} PRIVATE PkgConfig::YYJSON)
  if(target STREQUAL "fuzz_render")
    target_sources(${exe} PRIVATE ${KD_FUZZ_FAKE})
  endif()
endfunction()

# --- replay, with the normal compiler ---
# fuzz_tree and fuzz_query call the shared library as shipped; fuzz_render compiles the core
# with the stand-in back-end, as test_render does.
add_library(kd_fuzz_core_plain OBJECT ${KD_FUZZ_CORE})
target_include_directories(kd_fuzz_core_plain PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_features(kd_fuzz_core_plain PRIVATE cxx_std_20)
target_compile_options(kd_fuzz_core_plain PRIVATE ${KD_FUZZ_LIB_OPTIONS})
target_link_libraries(kd_fuzz_core_plain PRIVATE PkgConfig::YYJSON)

# Regression inputs live in regressions/<target>/, made when the first one is kept; adding one
# re-runs the configuration.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KD_FUZZ_DIR}/regressions)
foreach(target IN LISTS KD_FUZZ_TARGETS)
  set(exe ${target}_replay)
  add_executable(${exe} ${KD_FUZZ_DIR}/replay_main.cpp)
  kd_fuzz_target_code(${exe} ${target})
  if(target STREQUAL "fuzz_render")
    target_link_libraries(${exe} PRIVATE kd_fuzz_core_plain)
  elseif(target STREQUAL "fuzz_inventory")
    target_link_libraries(${exe} PRIVATE kd_tool)
  else()
    target_link_libraries(${exe} PRIVATE kestrune_drv)
  endif()
  set(inputs ${KD_FUZZ_DIR}/corpus/${target})
  if(EXISTS ${KD_FUZZ_DIR}/regressions/${target})
    list(APPEND inputs ${KD_FUZZ_DIR}/regressions/${target})
  endif()
  kd_add_script_test(fuzz_replay.${target} LABELS quick PRELOAD COMMAND ${exe} ${inputs})
endforeach()

# --- libFuzzer targets ---
if(KESTRUNE_DRV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "KESTRUNE_DRV_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++); "
                  "the fuzz targets are not built")
elseif(KESTRUNE_DRV_FUZZ)
  set(KD_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                       -fno-omit-frame-pointer -g)
  # The library's sources, instrumented for coverage and checked by the sanitizers.
  add_library(kd_fuzz_lib OBJECT ${KD_FUZZ_CORE} ${KD_FUZZ_BACKEND})
  add_library(kd_fuzz_core OBJECT ${KD_FUZZ_CORE})
  foreach(lib kd_fuzz_lib kd_fuzz_core)
    target_include_directories(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_features(${lib} PRIVATE cxx_std_20)
    target_compile_options(${lib} PRIVATE ${KD_FUZZ_LIB_OPTIONS} -fsanitize=fuzzer-no-link
                                          ${KD_FUZZ_SANITIZE})
    target_link_libraries(${lib} PRIVATE PkgConfig::YYJSON)
  endforeach()
  add_library(kd_fuzz_tool OBJECT ${KD_FUZZ_TOOL})
  target_include_directories(kd_fuzz_tool PRIVATE ${PROJECT_SOURCE_DIR}/include
                                                  ${PROJECT_SOURCE_DIR}/tools)
  set_target_properties(kd_fuzz_tool PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
  target_compile_definitions(kd_fuzz_tool PRIVATE _GNU_SOURCE)
  target_compile_options(kd_fuzz_tool PRIVATE -Wall -Wextra -fsanitize=fuzzer-no-link
                                              ${KD_FUZZ_SANITIZE})
  target_link_libraries(kd_fuzz_tool PRIVATE PkgConfig::YYJSON)
  foreach(target IN LISTS KD_FUZZ_TARGETS)
    add_executable(${target})
    kd_fuzz_target_code(${target} ${target})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${KD_FUZZ_SANITIZE})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    if(target STREQUAL "fuzz_render")
      target_link_libraries(${target} PRIVATE kd_fuzz_core)
    elseif(target STREQUAL "fuzz_inventory")
      target_link_libraries(${target} PRIVATE kd_fuzz_tool kd_fuzz_lib)
    else()
      target_link_libraries(${target} PRIVATE kd_fuzz_lib)
    endif()
  endforeach()
endif()
