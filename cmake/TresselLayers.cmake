# How the folders of src/ become layers, and how a program outside src/ sees
# the few headers of src/ it uses. The layers themselves are declared in
# src/CMakeLists.txt.

set(TRESSEL_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/TresselIncludeCheck.cmake)

# tressel_precompile(<target> [WIDGETS] [FIRST <header>...]): the headers most
# files of <target> include, precompiled once for the target (with
# TRESSEL_PRECOMPILED_HEADERS): the standard library's and Qt Core's value
# types, and Qt Widgets' for the screens. FIRST: files that come before them.
# Below the screens nothing that brings QObject: its keyword macros (`slots`,
# `emit`) would reach files that never included it.
function(tressel_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 PCH "WIDGETS" "" "FIRST")
  if(NOT TRESSEL_PRECOMPILED_HEADERS)
    return()
  endif()
  set(headers ${PCH_FIRST}
    <algorithm> <functional> <memory> <optional> <string> <vector>
    <QByteArray> <QHash> <QList> <QString> <QStringList>)
  if(PCH_WIDGETS)
    list(APPEND headers <QHBoxLayout> <QLabel> <QPainter> <QPushButton> <QVBoxLayout> <QWidget>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# tressel_unity(<target>): with TRESSEL_UNITY_BUILD, the target's files
# compiled a few to a unit (CMake's unity build), so that the headers they all
# parse (Qt, GoogleTest, the support's and the layers' headers) are parsed once
# per unit. The files of one target then share a unit:
# what a file keeps to itself (an anonymous namespace, a static function) is
# named so that no other file of the target defines the same name.
function(tressel_unity target)
  if(TRESSEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TRESSEL_UNITY_BATCH})
    # A file included into a unit counts for GCC as a header, which would warn
    # of every test of a fixture in an anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# tressel_check_includes(<target> <folder> [LAYER <name> LINKS <layers>...]):
# the include check (cmake/TresselIncludeCheck.cmake) of every file below
# <folder>, run before <target> compiles and again whenever one of them
# changes; the build stops on a refused include. With LAYER, <folder> is that
# layer of src/ and may include only itself and the layers in LINKS.
function(tressel_check_includes target folder)
  cmake_parse_arguments(PARSE_ARGV 2 CHECK "" "LAYER" "LINKS")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${folder}/*.h ${folder}/*.hpp ${folder}/*.c ${folder}/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/include_checks/${target}.stamp)
  set(layer_args)
  if(CHECK_LAYER)
    list(JOIN CHECK_LINKS "," links)
    set(layer_args -DSRC=${PROJECT_SOURCE_DIR}/src -DLAYER=${CHECK_LAYER} -DLINKS=${links})
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${folder} -DSTAMP=${stamp} ${layer_args} -P ${TRESSEL_INCLUDE_CHECK}
    DEPENDS ${files} ${TRESSEL_INCLUDE_CHECK}
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# tressel_layer(<folder> [LINKS <folders>...]): the layer of src/<folder>, a
# static library `layer_<folder>` of the folder's files that links the layers
# LINKS names (each declared before it): exactly the layers its files include,
# which the include check holds it to. Its include path holds a root of its
# own, a folder in the build tree with a single link named after the folder
# (build/src/layers/word/word -> src/word), and the roots of the layers it
# links (and of the layers they link), nothing else: an include of a layer it
# does not stand on at all finds no such file.
# Sets TRESSEL_ROOTS_<folder>: the include roots the layer sees.
function(tressel_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "LINKS")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  # The web views' QtWebEngine side is a module of its own (src/CMakeLists.txt).
  list(FILTER sources EXCLUDE REGEX "/shell/webview/engine/")
  # The runner's main and the application module's entry points are built
  # into those two (runner/CMakeLists.txt), not into the layer.
  list(FILTER sources EXCLUDE REGEX "/startup/(desktop_main|module_entry)\\.cpp$")
  # So are the window library's files.
  list(REMOVE_ITEM sources ${WINDOW_SOURCES})
  set(root ${TRESSEL_LAYER_ROOTS}/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  add_library(layer_${folder} STATIC ${sources})
  if(folder MATCHES "^(shell|signin|viewers|workbench|startup)$")
    tressel_precompile(layer_${folder} WIDGETS)
  else()
    tressel_precompile(layer_${folder})
  endif()
  target_include_directories(layer_${folder} PUBLIC ${root})
  set(roots ${root})
  set(stands_on)
  foreach(below ${LAYER_LINKS})
    if(NOT TARGET layer_${below})
      message(FATAL_ERROR "layer ${folder} links ${below}: no layer of that name is declared before it")
    endif()
    target_link_libraries(layer_${folder} PUBLIC layer_${below})
    list(APPEND roots ${TRESSEL_ROOTS_${below}})
    get_property(below_stands_on GLOBAL PROPERTY TRESSEL_LAYER_STANDS_ON_${below})
    list(APPEND stands_on ${below} ${below_stands_on})
  endforeach()
  list(REMOVE_DUPLICATES roots)
  list(REMOVE_DUPLICATES stands_on)
  set(TRESSEL_ROOTS_${folder} ${roots} PARENT_SCOPE)
  # Every layer below it that it links, directly or through another.
  set_property(GLOBAL PROPERTY TRESSEL_LAYER_STANDS_ON_${folder} ${stands_on})
  tressel_check_includes(layer_${folder} ${dir} LAYER ${folder} LINKS ${LAYER_LINKS})
endfunction()

# tressel_use_headers(<target> <scope> <header>...): lets <target> see these
# headers of src/ ("foundation/quoted_input.h"), and no other: an include
# root of the target's own in the build tree, with a link to each header.
function(tressel_use_headers target scope)
  set(root ${CMAKE_BINARY_DIR}/src/headers/${target})
  file(REMOVE_RECURSE ${root})
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
