# vesk_install_manual_page(<page>): installs the manual page `page` (a file of this folder)
# gzip-compressed, as Debian ships manual pages and man reads them. -9n keeps no name or time
# stamp in the file, so the same page always gives the same bytes.
function(vesk_install_manual_page page)
  get_filename_component(name "${page}" NAME)
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/${page}" "${CMAKE_CURRENT_BINARY_DIR}/${name}"
    COMMAND gzip -9nf "${CMAKE_CURRENT_BINARY_DIR}/${name}"
    DEPENDS "${page}"
    VERBATIM)
  add_custom_target("${name}.gz" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION share/man/man1)
endfunction()
