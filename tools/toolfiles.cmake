# Output files of the command-line tools: checked, staged and renamed into place.
add_library(kite_outputfiles STATIC ${CMAKE_CURRENT_LIST_DIR}/common/outputfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/interruptcleanup.cpp)
target_include_directories(kite_outputfiles PUBLIC ${CMAKE_CURRENT_LIST_DIR}/common)
target_link_libraries(kite_outputfiles PUBLIC Qt5::Core)
# Command-line arguments and file names as the bytes the user gave.
add_library(kite_commandline STATIC ${CMAKE_CURRENT_LIST_DIR}/common/commandline.cpp)
target_include_directories(kite_commandline PUBLIC ${CMAKE_CURRENT_LIST_DIR}/common)
target_link_libraries(kite_commandline PUBLIC Qt5::Core)
