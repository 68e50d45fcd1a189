# The whole integration program with the diagnostic log at trace level: no credential the
# fixtures hand out may reach the log or standard error.
add_test(NAME secrets.trace
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_trace.py $<TARGET_FILE:varneth_integration_tests>)
set_tests_properties(secrets.trace PROPERTIES LABELS secrets TIMEOUT 900)
