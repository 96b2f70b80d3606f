# The main window, its dialogs and forms, and the compiled-in resources.
add_library(kite_ui STATIC
  updatesdialog.cpp updatesdialog.h updatesdialog.ui
  upgradetab.cpp upgradetab.h
  busydialog.cpp busydialog.h
  onlineupdatecheck.cpp onlineupdatecheck.h
  settingstab.cpp settingstab.h
  colorworkflow.cpp colorworkflow.h
  selectkitemodeldialog.cpp selectkitemodeldialog.h selectkitemodeldialog.ui
  sessionlog.cpp sessionlog.h
  pairingsupport.cpp pairingsupport.h
  consoleprompt.cpp consoleprompt.h
  supportreportsave.cpp supportreportsave.h
  unitchooser.cpp unitchooser.h
  windowrecord.cpp windowrecord.h
  servicerecorddialog.cpp servicerecorddialog.h servicerecorddialog.ui
  dialogrules.h
  configfreqchannelsdialog.cpp configfreqchannelsdialog.h configfreqchannelsdialog.ui
  configuration.cpp configuration.h configuration.ui
  apiconfiguration.cpp apiconfiguration.h apiconfiguration.ui
  osdnamedialog.cpp osdnamedialog.h osdnamedialog.ui
  highqualitymodedialog.cpp highqualitymodedialog.h highqualitymodedialog.ui
  fancontroldialog.cpp fancontroldialog.h fancontroldialog.ui
  audiophasecontroldialog.cpp audiophasecontroldialog.h audiophasecontroldialog.ui
  originakiteresetlupdatedialog.cpp originakiteresetlupdatedialog.h originakiteresetlupdatedialog.ui
  reconnectusbcabledialog.cpp reconnectusbcabledialog.h reconnectusbcabledialog.ui
  ${CMAKE_CURRENT_SOURCE_DIR}/../resources/kitemanager.qrc
)
target_include_directories(kite_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kite_ui PUBLIC Qt5::Widgets kite_comms kite_catalogue kite_color kite_package kite_report kite_record)

