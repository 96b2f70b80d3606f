# What recording the USB traffic costs, beside the image write benchmark.
if(TARGET kite_device AND TARGET kiteemu)
  kite_add_benchmark(bench_recording
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_recording.cpp
    LIBS kite_device Qt5::Core
    EMULATOR)
endif()
