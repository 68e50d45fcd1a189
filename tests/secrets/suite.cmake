# Every process of the integration test program writes its diagnostic log at trace level
# (tests/secrets/traced.sh, set up where the program is registered); after the last of them,
# secrets.trace reads all those logs and standard errors: no credential the fixtures handed out
# may be in them. The ThreadSanitizer tree runs the tests without it.
if(VARNETH_SECRETS_TRACE_DIR)
  add_test(NAME secrets.trace.start
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VARNETH_SECRETS_TRACE_DIR})
  set_tests_properties(secrets.trace.start PROPERTIES LABELS secrets FIXTURES_SETUP secrets_trace)
  add_test(NAME secrets.trace
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_trace.py --dir ${VARNETH_SECRETS_TRACE_DIR})
  set_tests_properties(secrets.trace PROPERTIES LABELS secrets FIXTURES_CLEANUP secrets_trace)
endif()
