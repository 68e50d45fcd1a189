# The real program under Xvfb, driven by X input events.
if(VARNETH_BUILD_UI)
  add_test(NAME e2e.window
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-window)
  add_test(NAME e2e.road
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/road_test.sh $<TARGET_FILE:varneth> ${CMAKE_BINARY_DIR}/e2e-road)
  set_tests_properties(e2e.window e2e.road PROPERTIES LABELS e2e TIMEOUT 600 RUN_SERIAL TRUE)
endif()
