# The whole integration program with the diagnostic log at trace level: no credential the
# fixtures hand out may reach the log or standard error.
add_test(NAME secrets.trace
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_trace.py $<TARGET_FILE:varneth_integration_tests>)
# COST: the longest test (about four minutes) starts first, also in a fresh tree that has no
# timings of earlier runs, instead of running alone at the end.
set_tests_properties(secrets.trace PROPERTIES LABELS secrets TIMEOUT 900 COST 250)
