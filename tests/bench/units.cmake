# kitectl upgrade --all on 1, 2, 4 and 8 emulated units (real clock): the
# wall time of N units over one unit's.
if(TARGET kitectl AND TARGET kiteemu AND TARGET kite_demo_package)
  kite_add_benchmark(bench_units
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_units.cpp
    LIBS Qt5::Core)
  target_compile_definitions(bench_units PRIVATE
    KITECTL_PATH="$<TARGET_FILE:kitectl>"
    KITE_EMU_PATH="$<TARGET_FILE:kiteemu>"
    KITE_DEMO_PACKAGE="${KITE_DEMO_PACKAGE}")
  add_dependencies(bench_units kitectl kiteemu kite_demo_package)
endif()
