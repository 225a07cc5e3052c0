# Third-party packages, all from Debian (see scripts/bootstrap), and pugixml,
# built from its source in third_party/ (see below).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Qt6 6.4 REQUIRED COMPONENTS
  Core Gui Widgets Network WebSockets Concurrent Pdf PdfWidgets Svg Sql HttpServer Test DBus
  WebEngineWidgets WebChannel)
find_package(Qt6Keychain REQUIRED)
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets)
qcoro_enable_coroutines()
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
# The PDF helper watches what qpdf reads through the way qpdf's tokenizer
# buffers its reads (helpers/tressel_pdf/input/read_watch.h), which qpdf does not
# promise to keep: the helper is built only for the series whose buffering was
# checked ("11.3" is 11.3.x, "12" every 12.x), and proves the watch on the qpdf
# it runs with before each run (any other qpdf refuses every PDF).
set(TRESSEL_QPDF_MINIMUM 11.3)
set(TRESSEL_QPDF_SERIES 11.3 12)
set(QPDF_SERIES_PROVEN FALSE)
foreach(series IN LISTS TRESSEL_QPDF_SERIES)
  string(REPLACE "." "\\." series_pattern "${series}")
  if(QPDF_VERSION STREQUAL series OR QPDF_VERSION MATCHES "^${series_pattern}\\.")
    set(QPDF_SERIES_PROVEN TRUE)
  endif()
endforeach()
list(JOIN TRESSEL_QPDF_SERIES ", " TRESSEL_QPDF_SERIES_SHOWN)
if(QPDF_VERSION VERSION_LESS TRESSEL_QPDF_MINIMUM OR NOT QPDF_SERIES_PROVEN)
  message(FATAL_ERROR "qpdf ${QPDF_VERSION} found; the PDF helper's watch of qpdf's reads is made for qpdf "
    "${TRESSEL_QPDF_MINIMUM} or later, of the series ${TRESSEL_QPDF_SERIES_SHOWN} (see "
    "helpers/tressel_pdf/input/read_watch.h before adding a series)")
endif()
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)

set(CMAKE_AUTOMOC ON)

# pugixml 1.13 (Debian's release, MIT), built here in its compact mode: a node
# takes 12 bytes instead of 64 and an attribute 8 instead of 40, so a parsed
# worksheet is about its own size again instead of seven times it, and parsing
# touches a fifth of the fresh memory. Debian's library is built without it, and
# the mode must be the same in every file that includes the header. It is
# compiled header-only, into each file that includes it: a tree's accessors
# (name, parent, next_sibling, ...), which decode the compact form, are then
# inlined into the walks that call them millions of times (called out of line
# they took a fifth of a Word seal's time); the header costs each such file
# about 0.4 s more to compile. A system include: its warnings are its own.
add_library(tressel_pugixml INTERFACE)
target_include_directories(tressel_pugixml SYSTEM BEFORE INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../third_party/pugixml)
target_compile_definitions(tressel_pugixml INTERFACE PUGIXML_COMPACT PUGIXML_HEADER_ONLY)
