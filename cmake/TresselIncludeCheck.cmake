# The include check, run as a build step (cmake -P) before the files of one
# folder are compiled (cmake/TresselLayers.cmake sets it up):
#
#   -DDIR=<folder>    every .h/.hpp/.c/.cpp below it is read
#   -DSTAMP=<file>    touched when the folder passes
#   -DSRC=<src/>      with LAYER and LINKS: DIR is the layer LAYER of src/,
#   -DLAYER=<folder>  which links the layers LINKS (comma-separated)
#   -DLINKS=<a,b>
#
# Refused everywhere: an include written by a path relative to the including
# file ("../shell/theme.h", "./x.h") or an absolute one. Such a path is found
# from the file's own folder whatever the include path holds, so it would
# walk past the layers' roots.
# Refused in a layer besides: an include of another layer of src/ that the
# layer does not link; an include of its own folder without the folder's name
# (found the same way, from the file's folder; the moc output "x.moc" excepted);
# a link to a layer that none of its files include.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files ${DIR}/*.h ${DIR}/*.hpp ${DIR}/*.c ${DIR}/*.cpp)
set(layers)
if(DEFINED LAYER)
  string(REPLACE "," ";" links "${LINKS}")
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${SRC}/${entry})
      list(APPEND layers ${entry})
    endif()
  endforeach()
endif()

set(faults)
set(used)
foreach(file ${files})
  file(RELATIVE_PATH shown ${DIR}/.. ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(NOT line MATCHES "#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
      continue()
    endif()
    set(quoted "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(quoted STREQUAL "<")
      set(written "<${name}>")
    else()
      set(written "\"${name}\"")
    endif()
    if(name MATCHES "^/" OR name MATCHES "(^|/)\\.\\.?(/|$)")
      list(APPEND faults "${shown}: #include ${written}: a path relative to the including file (or an absolute one): name the file from its folder of src/ or tests/ (\"<folder>/<file>\")")
      continue()
    endif()
    if(NOT DEFINED LAYER)
      continue()
    endif()
    if(NOT name MATCHES "/")
      if(quoted STREQUAL "\"" AND NOT name MATCHES "\\.moc$")
        list(APPEND faults "${shown}: #include \"${name}\": name its folder (\"${LAYER}/${name}\")")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" folder "${name}")
    if(NOT folder IN_LIST layers OR folder STREQUAL LAYER)
      continue()
    endif()
    list(APPEND used ${folder})
    if(NOT folder IN_LIST links)
      list(APPEND faults "${shown}: #include ${written}: layer ${LAYER} does not link ${folder}")
    endif()
  endforeach()
endforeach()

if(DEFINED LAYER)
  foreach(link ${links})
    if(NOT link IN_LIST used)
      list(APPEND faults "layer ${LAYER} links ${link}, which none of its files include")
    endif()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes refused (the layers and their links: src/CMakeLists.txt):\n  ${text}")
endif()
file(TOUCH ${STAMP})
