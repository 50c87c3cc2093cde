# Tests of the desktop application; those that need a display carry the label "display" and run
# under Xvfb.
fennimo_test_suite(app fennimo_app)
fennimo_test_suite(shell fennimo_shell fennimo_app)
# The real window under Xvfb, with the real embedded page.
fennimo_test_suite(display fennimo_app fennimo_embedded_assets)
add_dependencies(display_tests fennimo)
# The pointer of the drag tests is moved through the X server's test extension.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(display_tests PRIVATE PkgConfig::XTST)
target_compile_definitions(display_tests PRIVATE
  FENNIMO_PROGRAM="$<TARGET_FILE:fennimo>"
  FENNIMO_SNAPSHOT="${CMAKE_BINARY_DIR}/window-snapshot.png")
