foreach(t version check download cloud_host)
  polanvik_unit_test(update_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_${t}_test.cpp
    LIBS polanvik_update)
  target_include_directories(update_${t}_test PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
target_link_libraries(update_download_test PRIVATE OpenSSL::Crypto)
