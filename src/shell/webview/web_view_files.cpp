/*
 * Builds and parses the texts the web view host depends on: the script that delivers a message,
 * profile names and folders, and the ledger of leftover folders. Nothing here touches the disk.
 * Folder names made here must keep passing isOurProfileDirectory().
 */
#include "shell/webview/web_view_files.h"

#include "foundation/bounded_json.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tressel {

using Json = nlohmann::ordered_json;

namespace {

// The ledger lists a few folders; a megabyte is far more than it ever needs.
constexpr std::size_t kMaxLedgerBytes = 1 << 20;

}  // namespace

// A JSON string literal also works as a script literal, so quotes and line breaks cannot end it
// early: a"b becomes window.trReceive("a\"b").
QString trReceiveScript(const QString& text) {
    QString literal = QString::fromStdString(Json(text.toStdString()).dump());
    // Done after dump(), which leaves these characters raw; escaping them earlier would get the
    // backslash escaped too.
    literal.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    literal.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return QStringLiteral("window.trReceive(") + literal + QLatin1Char(')');
}

// For example, 1700000000000 and 255 give tr_1700000000000_ff.
QString newProfileName(qint64 epochMilliseconds, quint32 random) {
    return QStringLiteral("tr_%1_%2").arg(epochMilliseconds).arg(random, 0, 16);
}

QString newProfileName() {
    return newProfileName(QDateTime::currentMSecsSinceEpoch(), QRandomGenerator::global()->generate());
}

QString profilesFolder(const QString& stableFolder) { return QDir(stableFolder).filePath(QStringLiteral("EBWebView")); }

QString profileFolder(const QString& stableFolder, const QString& profileName) {
    // "WV2Profile_" plus a name starting with "tr_" yields kProfileFolderPrefix.
    return QDir(profilesFolder(stableFolder)).filePath(QStringLiteral("WV2Profile_") + profileName);
}

bool isOurProfileDirectory(const QString& entry, const QString& stableFolder) {
    if (entry.isEmpty() || QDir::isRelativePath(entry)) {
        return false;
    }
    // Cleaning resolves ".." in the text first, so an entry ending in WV2Profile_tr_1/../x is
    // judged as x and refused. The last test refuses the bare 14-character prefix.
    const QString cleaned = QDir::cleanPath(entry);
    const QFileInfo info(cleaned);
    return QDir::cleanPath(info.path()) == QDir::cleanPath(profilesFolder(stableFolder)) &&
           info.fileName().startsWith(QLatin1String(kProfileFolderPrefix)) &&
           info.fileName().size() > qsizetype(std::char_traits<char>::length(kProfileFolderPrefix));
}

QStringList parseLedger(const QString& text) {
    if (text.trimmed().isEmpty()) {
        return {};
    }
    std::string error;
    const Json value = parseBoundedJson(text.toStdString(), JsonLimits{.maxBytes = kMaxLedgerBytes, .maxDepth = 8}, &error);
    if (value.is_discarded()) {
        throw std::runtime_error(error);
    }
    QStringList entries;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (element.is_string()) {
                entries << QString::fromStdString(element.get<std::string>());
            }
        }
    }
    return entries;
}

// An empty list gives [], which parseLedger() reads back as empty.
QString encodeLedger(const QStringList& entries) {
    Json list = Json::array();
    for (const QString& entry : entries) {
        list.push_back(entry.toStdString());
    }
    return QString::fromStdString(list.dump());
}

}  // namespace tressel
