# nvkite-info: the command-line client of libnv_kite (public header only).
add_library(nvkite_info_core STATIC ${CMAKE_CURRENT_LIST_DIR}/nvkite-info/nvkite_info.c)
target_include_directories(nvkite_info_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/nvkite-info
  ${PROJECT_SOURCE_DIR}/lib)
add_executable(nvkite-info ${CMAKE_CURRENT_LIST_DIR}/nvkite-info/main.c)
target_link_libraries(nvkite-info PRIVATE nvkite_info_core nv_kite)
# Finds the library next to it after any install; the linker's own folders
# (a package's /usr/lib/<triplet>) need no search path, and a package may carry none.
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set_target_properties(nvkite-info PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS nvkite-info COMPONENT nv_kite RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
