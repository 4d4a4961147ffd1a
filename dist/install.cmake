# Installation: the program, the browser asset files where the default
# template_dir looks for them (${prefix}/share/reelcrate), the systemd unit
# and its account, and the example configuration.

install(TARGETS reelcrate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${CMAKE_SOURCE_DIR}/assets/header.html
  ${CMAKE_SOURCE_DIR}/assets/footer.html
  ${CMAKE_SOURCE_DIR}/assets/iptv.css
  ${CMAKE_SOURCE_DIR}/assets/iptv.js
  ${CMAKE_SOURCE_DIR}/assets/downloads.js
  ${CMAKE_SOURCE_DIR}/assets/series_show.js
  ${CMAKE_SOURCE_DIR}/assets/settings.js
  ${CMAKE_SOURCE_DIR}/assets/search.js
  DESTINATION ${CMAKE_INSTALL_DATADIR}/reelcrate)

# The unit names the program by its installed path, and "cmake --install
# --prefix" may choose the prefix only at install time, so the unit is made then.
set(REELCRATE_UNIT ${CMAKE_BINARY_DIR}/dist/reelcrate.service)
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(REELCRATE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(REELCRATE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/reelcrate.service\" \"${REELCRATE_UNIT}\" @ONLY)
")
install(FILES ${REELCRATE_UNIT} DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/dist/reelcrate.sysusers
  DESTINATION lib/sysusers.d RENAME reelcrate.conf)

install(FILES ${CMAKE_SOURCE_DIR}/dist/config.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
