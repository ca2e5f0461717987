rimla_test_suite(platform_tests platform INTERNAL CODEPAGES 932 1252)
