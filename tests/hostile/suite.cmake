# Hostile log files, hostile host input and file faults.  Every file is
# *_posix_test.cpp: the suite pokes at POSIX (guard pages, setrlimit,
# /dev/full, other users).
rimla_test_suite(hostile_tests hostile CODEPAGES 932 1252)
if(TARGET hostile_tests)
  target_include_directories(hostile_tests PRIVATE ${PROJECT_SOURCE_DIR})
endif()
