# The ring reader's own C interface, beside what the tool and the Python
# module show of it.
rimla_test_suite(reader_tests reader)
if(TARGET reader_tests)
  target_link_libraries(reader_tests PRIVATE rimla_reader)
endif()
