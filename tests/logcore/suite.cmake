# JOHAB (1361) has no locale for Wine to run the Windows build under.
if(WIN32)
  rimla_test_suite(logcore_tests logcore INTERNAL CODEPAGES 932 1252)
else()
  rimla_test_suite(logcore_tests logcore INTERNAL CODEPAGES 932 1252 1361)
endif()
