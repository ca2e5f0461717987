rimla_test_suite(logcore_tests logcore INTERNAL CODEPAGES 932 1252 1361)
