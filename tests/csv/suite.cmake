rimla_test_suite(csv_tests csv CODEPAGES 932 1252)
