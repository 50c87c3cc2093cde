# Tests of the desktop application; those that need a display carry the label "display" and run
# under Xvfb.
fennimo_test_suite(app fennimo_app)
if(TARGET fennimo_shell)
  fennimo_test_suite(shell fennimo_shell fennimo_app)
endif()
