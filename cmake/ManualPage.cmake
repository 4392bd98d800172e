# vesk_install_manual_page(<page>): makes the manual page `page` (a file of this folder) in this
# folder of the build, with the project's version in it, and installs it gzip-compressed, as
# Debian ships manual pages and man reads them. -9n keeps no name or time stamp in the file, so
# the same page always gives the same bytes.
function(vesk_install_manual_page page)
  get_filename_component(name "${page}" NAME)
  set(built "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  configure_file("${page}" "${built}" @ONLY)
  set(compressed "${built}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" "${built}" "${compressed}"
    DEPENDS "${built}"
    VERBATIM)
  add_custom_target("${name}.gz" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION share/man/man1)
endfunction()
