# The main window, its dialogs and forms, and the compiled-in resources.
add_library(kite_ui STATIC
  updatesdialog.cpp updatesdialog.h updatesdialog.ui
  selectkitemodeldialog.cpp selectkitemodeldialog.h selectkitemodeldialog.ui
  sessionlog.cpp sessionlog.h
  downloadmanager.h
  configfreqchannelsdialog.cpp configfreqchannelsdialog.h
  configuration.cpp configuration.h
  apiconfiguration.cpp apiconfiguration.h
  osdnamedialog.cpp osdnamedialog.h
  highqualitymodedialog.cpp highqualitymodedialog.h
  fancontroldialog.cpp fancontroldialog.h
  audiophasecontroldialog.cpp audiophasecontroldialog.h
  originakiteresetlupdatedialog.cpp originakiteresetlupdatedialog.h
  reconnectusbcabledialog.cpp reconnectusbcabledialog.h
  ${CMAKE_CURRENT_SOURCE_DIR}/../resources/kitemanager.qrc
)
target_include_directories(kite_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kite_ui PUBLIC Qt5::Widgets kite_comms kite_catalogue kite_color)
