# kitectl: the worker and the upgrade sequencer from the command line.
add_library(kite_kitectl STATIC ${CMAKE_CURRENT_LIST_DIR}/kitectl/kitectl.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/kitectl.h
  ${CMAKE_CURRENT_LIST_DIR}/kitectl/supportbundle.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/supportbundle.h
  ${CMAKE_CURRENT_LIST_DIR}/kitectl/settingscommands.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/settingscommands.h
  ${CMAKE_CURRENT_LIST_DIR}/kitectl/unitrecord.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/unitrecord.h
  ${CMAKE_CURRENT_LIST_DIR}/kitectl/historycommand.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/historycommand.h)
target_sources(kite_kitectl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kitectl/upgradejson.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/upgradejson.h
  ${CMAKE_CURRENT_LIST_DIR}/kitectl/pairtext.cpp ${CMAKE_CURRENT_LIST_DIR}/kitectl/pairtext.h)
target_include_directories(kite_kitectl PUBLIC ${CMAKE_CURRENT_LIST_DIR}/kitectl)
target_link_libraries(kite_kitectl PUBLIC kite_comms kite_package kite_catalogue kite_report kite_record kite_outputfiles Qt5::Core
  PRIVATE kite_toolversion)

add_executable(kitectl ${CMAKE_CURRENT_LIST_DIR}/kitectl/main.cpp)
# The installed program finds the DFU tool in KiteManager's folder.
file(RELATIVE_PATH _kitectl_utils ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${KITE_PROGRAM_DIR}/utils)
target_compile_definitions(kitectl PRIVATE KITECTL_INSTALLED_UTILS="${_kitectl_utils}")
# Static libraries first: the clock and libusb resolve what they leave open.
target_link_libraries(kitectl PRIVATE kite_kitectl kite_commandline kite_comms kite_device kite_package kite_catalogue kite_color)
target_link_libraries(kitectl PRIVATE kite_clock PkgConfig::LIBUSB Qt5::Core)
install(TARGETS kitectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# In the build tree the DFU tool link sits beside the program too.
if(KITE_DFU_PROGRAMMER)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tools/utils)
  file(CREATE_LINK ${KITE_DFU_PROGRAMMER} ${CMAKE_BINARY_DIR}/tools/utils/dfu-programmer SYMBOLIC)
endif()
