# Debian's hardening flags, as dpkg-buildflags gives them to a package built with hardening=+all
# (fortified C library calls, stack protector, format checks, relocations read-only and bound at
# start), for every target of the build. The build type keeps its own -g and -O, and the file
# prefix map is left out: it is dpkg's reproducibility, not hardening.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(vesk_debian_flags variable kind)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all "${DPKG_BUILDFLAGS}" --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*)$")
  set(${variable} "${flags}" PARENT_SCOPE)
endfunction()

vesk_debian_flags(hardening_cppflags CPPFLAGS)
vesk_debian_flags(hardening_cxxflags CXXFLAGS)
vesk_debian_flags(hardening_ldflags LDFLAGS)
# _FORTIFY_SOURCE checks only what the optimiser sees, and warns without it.
foreach(flag IN LISTS hardening_cppflags)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
endforeach()
add_compile_options(${hardening_cxxflags})
add_link_options(${hardening_ldflags})
message(STATUS "Hardening: ${hardening_cppflags} ${hardening_cxxflags} ${hardening_ldflags}")
