# kitepkg: firmware package tool over the package library.
add_executable(kitepkg ${CMAKE_CURRENT_LIST_DIR}/kitepkg/main.cpp)
target_link_libraries(kitepkg PRIVATE kite_package kite_catalogue kite_outputfiles kite_commandline Qt5::Core)
install(TARGETS kitepkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
