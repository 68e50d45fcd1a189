# The real program under Xvfb, driven by X input events; the road and demo tests run it against
# the simulated cluster.
if(VARNETH_BUILD_UI)
  add_test(NAME e2e.window
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-window)
  add_test(NAME e2e.road
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/road_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-road)
  add_test(NAME e2e.demo
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/demo_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-demo)
  add_test(NAME e2e.rule
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/rule_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-rule)
  add_test(NAME e2e.detail
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/detail_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-detail)
  add_test(NAME e2e.keys
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/keys_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-keys)
  add_test(NAME e2e.filter
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/filter_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-filter)
  # One window test at a time (each starts its own Xvfb, server and program, and they wait for
  # effects, not for times); the headless tests run beside them.
  set_tests_properties(e2e.window e2e.road e2e.demo e2e.rule e2e.detail e2e.keys e2e.filter PROPERTIES LABELS e2e TIMEOUT 600
                       RESOURCE_LOCK window COST 40)
  # The command line, without a display: help, version, and status 2 for bad arguments.
  add_test(NAME cli.arguments COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/command_line_test.sh $<TARGET_FILE:varneth>)
  set_tests_properties(cli.arguments PROPERTIES LABELS cli TIMEOUT 60)
  # The install tree a desktop needs: program, entry and icons.
  add_test(NAME install.desktop COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install.desktop PROPERTIES LABELS install TIMEOUT 120)
endif()
