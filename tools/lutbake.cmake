# The default LUT set: baked at build time with OpenColorIO's built-in
# camera and ACES transforms (kite-lutbake), installed where the program's
# default LUT search finds it.
pkg_check_modules(OCIO REQUIRED IMPORTED_TARGET OpenColorIO>=2.1)

add_library(kite_lutbake STATIC ${CMAKE_CURRENT_LIST_DIR}/lutbake/defaultluts.cpp)
target_include_directories(kite_lutbake PUBLIC ${CMAKE_CURRENT_LIST_DIR}/lutbake)
target_link_libraries(kite_lutbake PUBLIC PkgConfig::OCIO Qt5::Core)

add_executable(kite-lutbake ${CMAKE_CURRENT_LIST_DIR}/lutbake/main.cpp ${CMAKE_CURRENT_LIST_DIR}/lutbake/lutpicture.cpp)
target_link_libraries(kite-lutbake PRIVATE kite_lutbake kite_color kite_outputfiles Qt5::Gui)

# The program looks for "defaultLUTs" beside itself (in the build tree and
# in the install's program folder); the set is baked afresh, so that a file
# dropped from the set does not linger. The stamp is a hidden file of the
# folder (the program lists plain files only), so a removed folder is baked
# again.
set(KITE_DEFAULT_LUTS_BUILD_DIR ${PROJECT_BINARY_DIR}/manager/defaultLUTs)
set(_stamp ${KITE_DEFAULT_LUTS_BUILD_DIR}/.baked)
add_custom_command(OUTPUT ${_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KITE_DEFAULT_LUTS_BUILD_DIR}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:kite-lutbake> bake ${KITE_DEFAULT_LUTS_BUILD_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
  DEPENDS kite-lutbake
  COMMENT "Baking the default LUT set"
  VERBATIM)
add_custom_target(kite_default_luts ALL DEPENDS ${_stamp})
add_dependencies(KiteManager kite_default_luts)

# Installed as data, with the program folder's "defaultLUTs" a link to it.
set(KITE_DEFAULT_LUTS_DIR ${CMAKE_INSTALL_DATADIR}/kitemanager/defaultLUTs)
install(DIRECTORY ${KITE_DEFAULT_LUTS_BUILD_DIR}/ DESTINATION ${KITE_DEFAULT_LUTS_DIR} FILES_MATCHING PATTERN "*.cube")
file(RELATIVE_PATH _luts_link /p/${KITE_PROGRAM_DIR} /p/${KITE_DEFAULT_LUTS_DIR})
install(CODE "
  set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KITE_PROGRAM_DIR}\")
  file(MAKE_DIRECTORY \"\${program}\")
  file(CREATE_LINK \"${_luts_link}\" \"\${program}/defaultLUTs\" SYMBOLIC)
")

# docs/luts.png again from the set as built (not part of the build).
add_custom_target(kite_lut_picture
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:kite-lutbake> picture ${KITE_DEFAULT_LUTS_BUILD_DIR} ${PROJECT_SOURCE_DIR}/docs/luts.png
  DEPENDS kite-lutbake kite_default_luts
  VERBATIM)
