rimla_test_suite(hexdump_tests hexdump CODEPAGES 932 1252)
