# JOHAB (1361) has no locale for Wine to run the Windows build under, and
# UTF-8 there needs a manifest of its own (the utf8 suite has it).
if(WIN32)
  rimla_test_suite(csvcore_tests csvcore INTERNAL CODEPAGES 932 1252)
else()
  rimla_test_suite(csvcore_tests csvcore INTERNAL CODEPAGES 932 1252 1361 65001)
endif()
