# Precompiled headers: what nearly every file of a kind includes, parsed once
# per kind of target instead of once per file. Targets of one kind share one
# precompiled header (REUSE_FROM), which needs the same compiler flags and
# definitions: the layers below the screens (no Qt Widgets), the screens, the
# test programs, the benchmark drivers. -Winvalid-pch says when a file could
# not use it (it is then compiled without, only slower).

set(TRESSEL_PCH_STD
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <stdexcept> <string>
  <string_view> <utility> <vector>)
set(TRESSEL_PCH_QT_CORE
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QObject> <QPointer>
  <QRegularExpression> <QSet> <QString> <QStringList> <QTimer> <QUrl>)
# Below the screens: the standard library, Qt Core, JSON and the coroutines.
set(TRESSEL_PCH_CORE ${TRESSEL_PCH_STD} ${TRESSEL_PCH_QT_CORE} <nlohmann/json.hpp> <qcoro/qcorotask.h>)
# The screens: Qt Widgets besides.
set(TRESSEL_PCH_WIDGETS ${TRESSEL_PCH_CORE}
  <QApplication> <QFrame> <QHBoxLayout> <QLabel> <QLineEdit> <QPainter> <QPushButton> <QScrollArea>
  <QVBoxLayout> <QWidget>)

# tressel_precompile(<donor> <header list variable> [<target>...]): the donor
# precompiles the headers; the other targets use its result.
function(tressel_precompile donor headers)
  target_precompile_headers(${donor} PRIVATE ${${headers}})
  target_compile_options(${donor} PRIVATE -Winvalid-pch)
  tressel_reuse_precompiled(${donor} ${ARGN})
endfunction()

# tressel_reuse_precompiled(<donor> <target>...): more users of a donor's headers.
function(tressel_reuse_precompiled donor)
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${donor})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()

# The local server: Qt's HTTP server and SQL besides.
set(TRESSEL_PCH_SERVER ${TRESSEL_PCH_STD} ${TRESSEL_PCH_QT_CORE} <nlohmann/json.hpp>
  <QHttpServer> <QHttpServerRequest> <QHttpServerResponse> <QSqlDatabase> <QSqlQuery> <QVariant>)
