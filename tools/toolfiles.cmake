# Output files of the command-line tools: checked, staged and renamed into place.
add_library(kite_outputfiles STATIC ${CMAKE_CURRENT_LIST_DIR}/common/outputfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/interruptcleanup.cpp)
target_include_directories(kite_outputfiles PUBLIC ${CMAKE_CURRENT_LIST_DIR}/common)
target_link_libraries(kite_outputfiles PUBLIC Qt5::Core)
