#pragma once

// The pure parts of the web view host: the script that hands a text to the
// page, profile names, where profile folders lie, and the leftover ledger's
// text form.
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

// "window.trReceive(<text as a JSON string literal>)", with U+2028 and U+2029
// written as \u2028 and \u2029 so the script never holds them raw.
QString trReceiveScript(const QString& text);

// "tr_" + epoch milliseconds + "_" + random32 in lowercase hexadecimal.
QString newProfileName(qint64 epochMilliseconds, quint32 random);
QString newProfileName();

// The stable folder's name, and where a profile folder of it lies.
inline constexpr const char* kStableFolderName = "tressel_docx_viewer";
inline constexpr const char* kProfileFolderPrefix = "WV2Profile_tr_";
QString profilesFolder(const QString& stableFolder);  // stable/EBWebView
QString profileFolder(const QString& stableFolder, const QString& profileName);

// Whether `entry` is a profile folder of ours: directly inside
// stable/EBWebView (cleaned absolute paths, compared case-sensitively) and
// named "WV2Profile_tr_…".
bool isOurProfileDirectory(const QString& entry, const QString& stableFolder);

// Ledger text → its string entries in order (other elements dropped; any
// other JSON value, or blank text, is empty). Throws on text that is not JSON.
QStringList parseLedger(const QString& text);
// Entries → compact JSON array text.
QString encodeLedger(const QStringList& entries);

}  // namespace tressel
