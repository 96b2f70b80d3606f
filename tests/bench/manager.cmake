# Start-up and idle cost of the real KiteManager against an emulated device.
if(TARGET KiteManager AND TARGET kiteemu)
  kite_add_benchmark(bench_manager_startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_manager_startup.cpp
    LIBS Qt5::Core)
  target_compile_definitions(bench_manager_startup PRIVATE
    KITE_MANAGER_PATH="$<TARGET_FILE:KiteManager>"
    KITE_EMU_PATH="$<TARGET_FILE:kiteemu>")
  add_dependencies(bench_manager_startup KiteManager kiteemu)
endif()

# Start-to-"Connected" and plug-to-"Connected" of the window, with hotplug
# events and with the poll alone; the same on the real libusb (umockdev).
if(TARGET kite_ui AND TARGET kiteemu)
  kite_add_benchmark(bench_plug
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_plug.cpp
    LIBS kite_ui kite_comms kite_device kite_catalogue kite_color kite_package Qt5::Widgets
    EMULATOR)
endif()
if(TARGET kite_ui AND TARGET kiteemu_usbdevfs)
  kite_add_benchmark(bench_plug_realusb
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_plug.cpp
    LIBS kite_ui kite_comms kite_device kite_catalogue kite_color kite_package kiteemu_usbdevfs kite_clock
         PkgConfig::LIBUSB Qt5::Widgets)
  target_compile_definitions(bench_plug_realusb PRIVATE KITE_BENCH_REAL_USB)
endif()
