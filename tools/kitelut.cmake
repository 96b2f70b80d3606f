# kitelut: LUT file and LUT flash tool over the colour library.
add_executable(kitelut ${CMAKE_CURRENT_LIST_DIR}/kitelut/main.cpp)
target_link_libraries(kitelut PRIVATE kite_color kite_outputfiles kite_commandline Qt5::Core)
install(TARGETS kitelut RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
