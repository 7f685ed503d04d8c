yakv2_add_test(log_sandbox_test SANDBOX SOURCES log_test.cc)
