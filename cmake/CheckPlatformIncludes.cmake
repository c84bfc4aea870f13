# Fails the configure step when a file outside platform/ includes a header of a library
# that only our platform layer may use.
file(GLOB_RECURSE _trell_sources RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/*.h ${CMAKE_SOURCE_DIR}/*.cc ${CMAKE_SOURCE_DIR}/*.cpp)
set(_trell_offenders "")
foreach(f ${_trell_sources})
  if(f MATCHES "^(platform|build[^/]*|tests/platform)/")
    continue()
  endif()
  file(STRINGS ${CMAKE_SOURCE_DIR}/${f} _hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](libxml/|curl/|gtk/|gdk/|glib|uuid/)")
  if(_hits)
    list(APPEND _trell_offenders "${f}: ${_hits}")
  endif()
endforeach()
if(_trell_offenders)
  string(REPLACE ";" "\n  " _msg "${_trell_offenders}")
  message(FATAL_ERROR "Only platform/ may include libxml2, libcurl, GTK or libuuid headers:\n  ${_msg}")
endif()
