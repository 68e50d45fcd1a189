# The simulated cluster's own tests, with the real kubectl as the oracle.
add_test(NAME sim_cluster COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sim/run_tests.sh)
set_tests_properties(sim_cluster PROPERTIES LABELS "sim" TIMEOUT 300 COST 30)
