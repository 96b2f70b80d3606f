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
