# CPU cost of the stop-and-wait image write against the emulator.
if(TARGET kite_device AND TARGET kiteemu)
  kite_add_benchmark(bench_comms_imagewrite
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_comms_imagewrite.cpp
    LIBS kite_device Qt5::Core
    EMULATOR)
endif()
