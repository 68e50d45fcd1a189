# The load and soak run of the real program under Xvfb, shortened for CI. CI runs the ASan debug
# build, whose frames are several times slower and whose allocator keeps freed memory in its own
# pools: there the frame limit is 2 s and the memory given back on close is reported, not checked.
# The full run (20,000 lines per second for two minutes against the release build, every limit
# as set in the script) is one command in the README.
if(VARNETH_BUILD_UI)
  add_test(NAME e2e.soak
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/soak.sh --duration 20 --rate 3000 --max-frame-ms 2000 --min-released 0
            --binary $<TARGET_FILE:varneth> --out ${CMAKE_BINARY_DIR}/e2e-soak)
  # Alone: it measures frame times.
  set_tests_properties(e2e.soak PROPERTIES LABELS e2e TIMEOUT 400 RUN_SERIAL TRUE)
endif()
