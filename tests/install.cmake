# --- installing: the files, pkg-config and find_package, from a temporary prefix ---
# A sanitizer build needs its runtimes preloaded into every consumer; the installed build is a
# plain one, so the check runs there only.
if(NOT KESTRUNE_DRV_SANITIZE)
  if(KESTRUNE_DRV_BUILD_TOOLS)
    set(KD_INSTALL_TOOLS ON)
  else()
    set(KD_INSTALL_TOOLS OFF)
  endif()
  add_test(NAME test_install
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/run.sh ${PROJECT_BINARY_DIR}
                   ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
                   ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_BINDIR}
                   ${CMAKE_INSTALL_MANDIR} ${KD_INSTALL_TOOLS})
  # No preload: the installed command and the consumers read the real /sys, and each consumer
  # is built by a compiler or cmake process of its own.
  set_tests_properties(test_install PROPERTIES TIMEOUT 300)
endif()
