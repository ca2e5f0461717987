rimla_test_suite(csvcore_tests csvcore INTERNAL CODEPAGES 932 1252 1361)
