#include "command_line/command_line.h"
#include "input/pdf_files.h"

#include "command_line/helper_error.h"
#include "input/input_file.h"
#include "input/object_depth.h"
#include "input/read_watch.h"
#include "input/token_bound.h"
#include "output/output_file.h"
#include "run/run_limits.h"

#include "foundation/bounded_json.h"
#include "foundation/refusal_lines.h"

#include <QFile>
#include <QFileInfo>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <unistd.h>

namespace tressel::pdfhelper {

namespace {

// The objects qpdf parses from the file, each where the cross-reference
// table says it stands: read again from there through the bound, as far as
// the end of that object. (An offset may fall where the first read saw
// stream data, or the inside of another token.) Each offset once.
void checkObjectsWhereTheyStand(QPDF& pdf, InputSource& source, const std::string& name) {
    std::vector<qpdf_offset_t> offsets;
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 1) offsets.push_back(entry.getOffset());
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::vector<char> piece(64u << 10);
    for (const qpdf_offset_t offset : offsets) {
        chargeWork(kWorkPerObject / 16);
        if (offset < 0) continue;
        TokenBound bound(maxTokenBytes(), TokenBound::Reading::OneObject);
        try {
            source.seek(offset, SEEK_SET);
            // Most objects are short: the first read takes little.
            size_t want = 512;
            while (!bound.done()) {
                const size_t got = source.read(piece.data(), want);
                if (got == 0) break;
                chargeWork(got);
                bound.feed(piece.data(), got);
                want = piece.size();
            }
        } catch (const LongToken& token) {
            refuseLongToken(name, token);
        } catch (const std::exception&) {
            // What does not read is qpdf's to refuse when it is reached.
        }
    }
}

void checkObjectStreams(QPDF& pdf, const std::string& name) {
    std::set<int> streams;
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
    }
    for (int number : streams) {
        chargeWork(kWorkPerObject);
        try {
            QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
            if (!stream.isStream()) continue;
            QPDFObjectHandle dictionary = stream.getDict();
            QPDFObjectHandle first = dictionary.getKey("/First");
            QPDFObjectHandle count = dictionary.getKey("/N");
            ObjectStreamBound bound(maxTokenBytes(), first.isInteger() ? first.getIntValue() : 0,
                                    count.isInteger() ? count.getIntValue() : 0);
            stream.pipeStreamData(&bound, 0, qpdf_dl_specialized, true, false);
        } catch (const LongToken& token) {
            refuseLongToken(name, token);
        } catch (const WorkSpentInPipeline&) {
            WorkMeter::current()->refuse();
        } catch (const std::exception&) {
            // One that does not read is qpdf's to refuse when it is reached.
        }
    }
}

// Whether qpdf's writer decodes `stream` and deflates it again rather than
// copying its bytes: it keeps data whose only filter is zlib as it is, and
// data it cannot decode at its level (a picture codec, run-length, a filter
// it does not know); everything else it decodes through LZW, zlib, ASCII85
// and hexadecimal, and deflates (data without a filter too).
bool recodedByWriter(QPDFObjectHandle stream) {
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    if (filter.isName() && (filter.getName() == "/FlateDecode" || filter.getName() == "/Fl")) return false;
    std::vector<QPDFObjectHandle> filters;
    if (filter.isArray()) {
        filters = filter.getArrayAsVector();
    } else if (!filter.isNull()) {
        filters.push_back(filter);
    }
    static const std::set<std::string> decoded{"/FlateDecode",   "/Fl",  "/LZWDecode",      "/LZW",
                                               "/ASCII85Decode", "/A85", "/ASCIIHexDecode", "/AHx"};
    return std::all_of(filters.begin(), filters.end(),
                       [](QPDFObjectHandle name) { return name.isName() && decoded.count(name.getName()); });
}

// Counts a stream's bytes as the writer decodes them, charging each piece
// as it comes.
class RecodedBytes : public Pipeline {
public:
    RecodedBytes() : Pipeline("recoded bytes", nullptr) {}
    void write(unsigned char const*, size_t length) override {
        WorkMeter* meter = WorkMeter::current();
        if (meter != nullptr && !meter->tryCharge(static_cast<std::uint64_t>(length) * kWorkPerRecodedByte)) {
            throw WorkSpentInPipeline{};
        }
    }
    void finish() override {}
};

// Charges the work of qpdf's writer on the streams it decodes and deflates
// again, before it starts (it cannot be stopped inside): a few hundred
// kilobytes of LZW data decode to gigabytes, and a page file holds its own
// copy of every stream its page draws, so a stream shared by every page is
// decoded and deflated for each. Counted by decoding them as the writer
// will, each piece charged as it comes, so that a run whose budget it
// passes ends in the count. Only what the writer writes counts: the objects
// the trailer reaches (a page copied alone brings objects that its page
// file no longer names), each once, walked without recursion.
void chargeRecoding(QPDF& pdf) {
    std::vector<QPDFObjectHandle> pending{pdf.getTrailer()};
    std::set<QPDFObjGen> seen;
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        if (object.isIndirect() && !seen.insert(object.getObjGen()).second) continue;
        if (object.isArray()) {
            for (auto& item : object.aitems()) pending.push_back(item);
            continue;
        }
        if (object.isDictionary() || object.isStream()) {
            QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
            for (auto& [key, value] : dictionary.ditems()) pending.push_back(value);
        }
        if (!object.isStream() || !recodedByWriter(object)) continue;
        RecodedBytes counter;
        try {
            object.pipeStreamData(&counter, 0, qpdf_dl_generalized, true, false);
        } catch (const WorkSpentInPipeline&) {
            WorkMeter::current()->refuse();
        } catch (const std::exception&) {
            // Damaged: the writer decodes no further either, and copies the
            // rest as it stands (its bytes are the written file's).
        }
    }
}

}  // namespace

void writeWholeFile(const QString& path, const QByteArray& bytes) {
    // Without a name until it is complete, as every output (`output_file.h`).
    OutputFile file(path);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.place();
}

namespace {

[[noreturn]] void refuseUnreadable(const QPDFExc& error, const std::string& name) {
    if (error.getErrorCode() == qpdf_e_password) {
        throw HelperError("PDF_ENCRYPTED", "The PDF is password protected: " + name);
    }
    throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
}

// Walks the page tree without recursion before qpdf (whose own walk
// recurses) or the renderer see it: a node met twice (a loop, or a node
// shared by two parents) is refused, and so is a tree deeper, with more
// nodes or with more pages than the helper handles. Answers the tree's
// nodes and pages.
std::set<QPDFObjGen> checkPageTree(QPDF& pdf, const std::string& name) {
    std::set<QPDFObjGen> nodes;
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    if (!pages.isDictionary()) return nodes;
    std::vector<std::pair<QPDFObjectHandle, int>> pending{{pages, 1}};
    long long pageCount = 0;
    long long nodeCount = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + name +
                                                 ": its page tree holds a loop or a node twice");
        }
        if (depth > kMaxPageTreeDepth) {
            throw HelperError(kTooComplexCode, "The page tree of the PDF " + name + " is nested more than " +
                                                   std::to_string(kMaxPageTreeDepth) + " levels deep");
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) continue;
        for (auto& kid : kids.aitems()) {
            chargeWork(kWorkPerObject);
            if (!kid.isDictionary()) continue;
            if (kid.hasKey("/Kids") || kid.getKey("/Type").isNameAndEquals("/Pages")) {
                if (++nodeCount > kMaxPageTreeNodes) {
                    throw HelperError(kTooComplexCode, "The page tree of the PDF " + name + " has more than " +
                                                           readableCount(kMaxPageTreeNodes, "nodes").toStdString());
                }
                pending.emplace_back(kid, depth + 1);
            } else if (++pageCount > kMaxPages) {
                throw HelperError(kTooComplexCode, "The PDF " + name + " has more than " +
                                                       std::to_string(kMaxPages) + " pages");
            } else if (kid.isIndirect()) {
                nodes.insert(kid.getObjGen());
            }
        }
    }
    return nodes;
}

// What every opened PDF must pass: a catalog, and a page tree that the
// helper's other passes can walk.
void checkOpened(QPDF& pdf, const std::string& name) {
    try {
        pdf.getRoot();
        const std::set<QPDFObjGen> pageNodes = checkPageTree(pdf, name);
        pdf.getAllPages();
        checkObjectDepth(pdf, name, pageNodes);
    } catch (const HelperError&) {
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, name);
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
    }
}

}  // namespace

std::shared_ptr<CheckedInput> readInput(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The PDF does not exist: " + path.toStdString());
    }
    proveTheWatch();
    try {
        return CheckedInput::read(path);
    } catch (const ReadRefused& refused) {
        throw HelperError(refused.code, refused.message);
    }
}

std::unique_ptr<QPDF> openPdf(const QString& path) { return openPdf(readInput(path)); }

std::unique_ptr<QPDF> openPdf(const std::shared_ptr<CheckedInput>& input) {
    const std::string& name = input->name();
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        std::shared_ptr<InputSource> file = boundedSource(input);
        auto source = std::make_shared<TokenWatchingSource>(file, maxTokenBytes());
        try {
            pdf->processInputSource(source);
        } catch (const QPDFExc& error) {
            refuseIfAnInputChanged();
            refuseUnreadable(error, name);
        } catch (const std::exception& error) {
            refuseIfAnInputChanged();
            throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
        }
        checkObjectsWhereTheyStand(*pdf, *file, name);
        checkObjectStreams(*pdf, name);
        checkOpened(*pdf, name);
        source->refuseIfRefused();
        refuseIfAnInputChanged();
    } catch (const ReadRefused& refused) {
        throw HelperError(refused.code, refused.message);
    }
    return pdf;
}

std::unique_ptr<QPDF> openPdfFromMemory(const QByteArray& bytes, const std::string& description) {
    proveTheWatch();
    // qpdf reads the bytes from the header on (the caller's, not copied: the
    // caller keeps them while the document is in use).
    const auto size = static_cast<size_t>(bytes.size());
    const auto header = static_cast<size_t>(pdfHeaderOffset(bytes.constData(), size));
    try {
        TokenBound tokens(maxTokenBytes());
        tokens.feed(bytes.constData() + header, size - header);
        tokens.finish();
    } catch (const LongToken& token) {
        refuseLongToken(description, token);
    }
    auto source = watchedMemorySource(bytes.constData(), size, description, maxTokenBytes());
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        try {
            pdf->processInputSource(source);
        } catch (const QPDFExc& error) {
            refuseUnreadable(error, description);
        } catch (const std::exception& error) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + description + ": " + error.what());
        }
        {
            Buffer held(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())) + header, size - header);
            BufferInputSource again(description, &held);
            checkObjectsWhereTheyStand(*pdf, again, description);
        }
        checkObjectStreams(*pdf, description);
        checkOpened(*pdf, description);
        source->refuseIfRefused();
    } catch (const ReadRefused& refused) {
        throw HelperError(refused.code, refused.message);
    }
    return pdf;
}

void writePdf(QPDF& pdf, const QString& path, bool plainObjects) {
    // Without a name until it is complete (`output_file.h`).
    chargeRecoding(pdf);
    OutputFile file(path);
    try {
        QPDFWriter writer(pdf, nativePath(path).c_str(), file.stream(), false);
        if (plainObjects) writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
        // qpdf reads stream data from the input as it writes: nothing of a
        // file that changed meanwhile is kept.
        refuseIfAnInputChanged();
    } catch (const ReadRefused& refused) {
        throw HelperError(refused.code, refused.message);
    } catch (const std::exception& error) {
        if (const std::optional<ReadRefused> changed = inputChange()) throw HelperError(changed->code, changed->message);
        throw HelperError("WRITE_FAILED", "Could not write the PDF " + path.toStdString() + ": " + error.what());
    }
    file.place();
}

std::vector<QString> parsePathList(const QString& json, const std::string& option) {
    const Json parsed = parseBoundedJson(json.toUtf8(), {.maxBytes = kMaxListBytes});
    if (!parsed.is_array()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": expected a JSON list of paths");
    }
    std::vector<QString> paths;
    for (const auto& item : parsed) {
        if (!item.is_string() || item.get<std::string>().empty()) {
            throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": every entry must be a non-empty path");
        }
        paths.push_back(QString::fromStdString(item.get<std::string>()));
    }
    return paths;
}

std::vector<std::string> takeWarnings(QPDF& pdf) {
    std::vector<std::string> texts;
    for (const auto& warning : pdf.getWarnings()) texts.emplace_back(warning.what());
    return texts;
}

QPDFObjectHandle plainCopy(QPDFObjectHandle object, int depth) {
    if (depth > 32 || object.isIndirect()) return QPDFObjectHandle::newNull();
    if (object.isName()) return QPDFObjectHandle::newName(object.getName());
    if (object.isInteger()) return QPDFObjectHandle::newInteger(object.getIntValue());
    if (object.isReal()) return QPDFObjectHandle::newReal(object.getRealValue());
    if (object.isBool()) return QPDFObjectHandle::newBool(object.getBoolValue());
    if (object.isString()) return QPDFObjectHandle::newString(object.getStringValue());
    if (object.isArray()) {
        auto copy = QPDFObjectHandle::newArray();
        for (auto& item : object.aitems()) copy.appendItem(plainCopy(item, depth + 1));
        return copy;
    }
    if (object.isDictionary()) {
        auto copy = QPDFObjectHandle::newDictionary();
        for (auto& [key, value] : object.ditems()) copy.replaceKey(key, plainCopy(value, depth + 1));
        return copy;
    }
    return QPDFObjectHandle::newNull();
}

}  // namespace tressel::pdfhelper
