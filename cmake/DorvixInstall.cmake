# `cmake --install <build> --prefix <P>` lays the suite out where it finds itself:
#   <P>/bin                                 the command line tools
#   <P>/lib                                 the shared libraries they and the plug-in use
#   <P>/lib/dorvix/DorvixFxPlugIn.bundle    the plug-in bundle
#   <P>/share/Dorvix/Effects                the example effects, where the plug-in looks in the local
#                                           domain when <P>/share is the first XDG_DATA_DIRS entry
#                                           (as /usr/local/share is by default)
include(GNUInstallDirs)
set(DORVIX_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/dorvix/DorvixFxPlugIn.bundle)

foreach(lib gandalf foundation coremedia media dorvixgl coreimage composer appkit hid fxplug carbon vexacore fxhost)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
foreach(tool dorvix-fxhost dorvix-encipher)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET DorvixFxPlugIn)
  # Contents/Linux → Contents → the bundle → lib/dorvix → lib
  set_target_properties(DorvixFxPlugIn PROPERTIES INSTALL_RPATH "$ORIGIN/../../../..")
  install(TARGETS DorvixFxPlugIn LIBRARY DESTINATION ${DORVIX_INSTALL_PLUGIN_DIR}/Contents/Linux)
  install(FILES ${DORVIX_PLUGIN_BUNDLE}/Contents/Info.plist DESTINATION ${DORVIX_INSTALL_PLUGIN_DIR}/Contents)
  install(DIRECTORY ${DORVIX_PLUGIN_BUNDLE}/Contents/Resources DESTINATION ${DORVIX_INSTALL_PLUGIN_DIR}/Contents)
endif()
if(TARGET dorvix_examples)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/examples/share/Dorvix/Effects/ DESTINATION ${CMAKE_INSTALL_DATADIR}/Dorvix/Effects)
endif()
