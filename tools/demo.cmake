# The demo package for the emulated devices, made with kitepkg from the files
# kite_demo_firmware writes: build/demo/kite-demo-package.bin.
add_executable(kite_demo_firmware ${CMAKE_CURRENT_LIST_DIR}/demo/kite_demo_firmware.cpp)
target_link_libraries(kite_demo_firmware PRIVATE Qt5::Core)
set(KITE_DEMO_PACKAGE ${CMAKE_BINARY_DIR}/demo/kite-demo-package.bin CACHE INTERNAL "The demo package")
set(_demo_files ${CMAKE_BINARY_DIR}/demo/files)
set(_demo_entries)
foreach(name packageinfo.json controller.bin videoprocessor.bin radio1.hex radio1-loader.txt radio2.alf storage.txt)
  list(APPEND _demo_entries ${name}=${_demo_files}/${name})
endforeach()
add_custom_command(OUTPUT ${KITE_DEMO_PACKAGE}
  COMMAND kite_demo_firmware ${_demo_files}
  COMMAND kitepkg build ${KITE_DEMO_PACKAGE} ${_demo_entries}
  DEPENDS kite_demo_firmware kitepkg
  COMMENT "Demo package for the emulated devices"
  VERBATIM)
add_custom_target(kite_demo_package ALL DEPENDS ${KITE_DEMO_PACKAGE})
