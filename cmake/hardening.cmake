# Debian's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on: stack protector, _FORTIFY_SOURCE, format checks,
# full RELRO and BIND_NOW; PIE comes from CMake itself. The build type keeps
# its own optimisation and debug flags. _FORTIFY_SOURCE needs optimisation,
# so a Debug build goes without it.
option(FAM_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT FAM_HARDENING)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

function(fam_buildflags flag out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  list(FILTER value EXCLUDE REGEX "^-(O[0-9s]?|g[0-9]?|ffile-prefix-map=.*|Wdate-time)$")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

fam_buildflags(CPPFLAGS fam_cppflags)
fam_buildflags(CXXFLAGS fam_cxxflags)
fam_buildflags(LDFLAGS fam_ldflags)
foreach(flag IN LISTS fam_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:${flag}>)
  else()
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
  endif()
endforeach()
foreach(flag IN LISTS fam_cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${fam_ldflags})
message(STATUS "Hardening: ${fam_cppflags} ${fam_cxxflags} ${fam_ldflags}")
