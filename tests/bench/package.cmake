# Benchmarks of the package container and the LUT reader.
pkg_check_modules(OCIO QUIET IMPORTED_TARGET OpenColorIO)

kite_add_benchmark(bench_lut SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_lut.cpp LIBS kite_color Qt5::Core)
if(OCIO_FOUND)
  target_compile_definitions(bench_lut PRIVATE KITE_HAVE_OCIO)
  target_link_libraries(bench_lut PRIVATE PkgConfig::OCIO)
else()
  message(STATUS "OpenColorIO not found: bench_lut runs without the comparison")
endif()

kite_add_benchmark(bench_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_package.cpp
  LIBS kite_package OpenSSL::Crypto ZLIB::ZLIB Qt5::Core)
