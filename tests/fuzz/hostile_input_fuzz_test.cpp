// A small fuzz driver of our own: small seeds are mutated and handed to the
// readers of outside bytes (the Word admission, zip unpacking, the sealed
// container opener, the PDF helper, and the layered Word, PowerPoint and
// Excel engines: their duzis, which read the document, and their openers,
// which read an unpacked package). Each case runs in a child process (the
// helper in its own) under a time and memory limit; a case that ends on a
// signal, runs out of time or memory, leaves an opener's output behind after
// a refusal, or (for the helper) answers with anything but one JSON object
// is saved and fails the test.
//
// scripts/test runs it briefly with a fixed seed; docs/fuzzing.md gives the
// command for a longer run (TRESSEL_FUZZ_ITERATIONS or TRESSEL_FUZZ_SECONDS,
// TRESSEL_FUZZ_SEED, TRESSEL_FUZZ_TARGET).
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_test_support.h"
#include "office/package_zip.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/powerpoint_preview_process.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/text_redaction.h"
#include "sealing/zip_extraction.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"
#include "word/admission/word_preflight.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"
#include "word/layered/word_layered_baker.h"
#include "word/word_package.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <functional>
#include <optional>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tressel {
namespace {

// The PDF helper test reuses this value as the helper's own time budget and waits ten seconds
// longer than it, so raising it lengthens both kinds of case.
constexpr unsigned kChildSeconds = 20;
// One gibibyte, applied as RLIMIT_DATA in forked children; the PDF helper gets the same amount as
// a number of mebibytes (1 << 30 >> 20 = 1024).
constexpr rlim_t kChildMemory = rlim_t(1) << 30;
// Four mebibytes, applied once at the end of a mutation and not after each step.
constexpr qsizetype kMaxInput = 4 << 20;

// An unset variable reads as an empty string, which does not parse as a number, so it yields the
// fallback just as malformed text does. A parsed 0 is kept: TRESSEL_FUZZ_ITERATIONS=0 really means
// no cases for the targets that go through fuzz().
long long setting(const char* name, long long fallback) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok ? value : fallback;
}

// Without TRESSEL_FUZZ_OUTPUT the folder lies beside the binary directory; cleanPath folds the
// ".." so that failure messages show a plain path.
QString outputFolder() {
    const QString configured = qEnvironmentVariable("TRESSEL_FUZZ_OUTPUT");
    return configured.isEmpty() ? QDir::cleanPath(QStringLiteral(TRESSEL_BIN_DIR "/../test-output/fuzz")) : configured;
}

// Mutations that reach the faults of readers: flipped bits, boundary bytes
// and integers, cut, copied and many times repeated stretches.
class Mutator {
public:
    // The whole sequence of cases follows from this seed, because choosing a seed document and
    // mutating it draw from the same generator. Adding a pick anywhere, or changing a bound,
    // shifts all later cases, and a saved seed and case number then no longer lead to the same
    // input.
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Takes its argument by value, so the caller's seed stays intact for later cases. One to four
    // steps are applied on top of each other; a step can empty the data, and the loop then stops,
    // since there is no position left to pick. Readers must therefore expect an empty input.
    QByteArray mutate(QByteArray data) {
        const int steps = 1 + int(pick(4));
        for (int i = 0; i < steps && !data.isEmpty(); ++i) {
            const qsizetype at = qsizetype(pick(std::uint64_t(data.size())));
            switch (pick(7)) {
            case 0:
                // Flips a single bit, 0 to 7, of the chosen byte.
                data[at] = char(data[at] ^ (1 << pick(8)));
                break;
            case 1: {
                static const char bytes[] = {0, '\xff', '\x7f', '\x80', '<', '>', '"', '[', '{', '/', 'q'};
                // The table mixes extreme byte values with characters that open or close XML and
                // PDF syntax. sizeof counts its elements correctly because they are single chars.
                data[at] = bytes[pick(sizeof bytes)];
                break;
            }
            case 2:
                // Removes 1 to 64 bytes; QByteArray stops at the end of the data when fewer
                // remain.
                data.remove(at, qsizetype(pick(64)) + 1);
                break;
            case 3:
                // Copies up to 256 bytes to another position, which leaves the original stretch in
                // place and so produces duplicated structures and shifted offsets.
                data.insert(qsizetype(pick(std::uint64_t(data.size()))), data.mid(at, qsizetype(pick(256)) + 1));
                break;
            case 4: {
                static const quint32 values[] = {0, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0xffffu, 1};
                const quint32 value = values[pick(std::size(values))];
                // Writes the integer in little-endian order, so 0x7fffffff becomes the bytes ff ff
                // ff 7f. The bound on at + b cuts the write short near the end instead of growing
                // the data.
                for (int b = 0; b < 4 && at + b < data.size(); ++b) data[at + b] = char((value >> (8 * b)) & 0xff);
                break;
            }
            case 5:
                // Position 0 is possible here and leaves nothing.
                data.truncate(at);
                break;
            default: {
                // A stretch of 1 to 16 bytes is repeated 2 to 20,001 times, so one step adds at
                // most 16 * 20,001 = 320,016 bytes. This is the step that makes deep nesting and
                // long runs of the same element.
                const QByteArray stretch = data.mid(at, qsizetype(pick(16)) + 1);
                data.insert(at, stretch.repeated(int(pick(20'000)) + 2));
                break;
            }
            }
        }
        return data.left(kMaxInput);
    }

    // Returns a value from 0 to bound - 1. A bound of 0 gives 0 instead of a division by zero, but
    // that 0 is not a valid index into an empty container.
    std::uint64_t pick(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

private:
    std::mt19937_64 random_;
};

// `read` reports a refusal by throwing a std::exception. Returning normally and refusing both
// count as a pass, so a target finds crashes, exhausted limits and foreign exceptions, not wrong
// results.
struct Target {
    const char* name;
    std::vector<QByteArray> seeds;
    std::function<void(const QByteArray&)> read;  // throws its refusals
};

// Thrown by an opener's case whose refusal left its output behind.
struct LeftBehind {};

// Runs `read` in a child under the limits: "" when it ended (refusal or
// success), else what went wrong.
std::string runLimited(const std::function<void(const QByteArray&)>& read, const QByteArray& input) {
    // The fork gives the child a copy of everything built so far, so seeds and captured packages
    // need no passing over, and nothing the reader does to memory reaches later cases or the
    // mutator's state.
    const pid_t child = ::fork();
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's shadow memory would not fit under the cap
        // Soft and hard limit are equal, so the reader cannot raise its own cap. An allocation
        // beyond it fails, and operator new turns that into the std::bad_alloc caught below.
        const rlimit memory{kChildMemory, kChildMemory};
        ::setrlimit(RLIMIT_DATA, &memory);
#endif
        ::alarm(kChildSeconds);
        // The order of the handlers matters: bad_alloc derives from std::exception and would pass
        // as a refusal if that handler came first. The empty std::exception handler falls through
        // to exit code 0. Leaving by _exit skips the exit handlers and stream buffers inherited
        // from the test process, which would otherwise run or be flushed a second time.
        try {
            read(input);
        } catch (const std::bad_alloc&) {
            ::_exit(4);
        } catch (const LeftBehind&) {
            ::_exit(5);
        } catch (const std::exception&) {
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The signal check comes first because WEXITSTATUS has a meaning only for a child that exited
    // by itself.
    if (WIFSIGNALED(status)) {
        // SIGALRM comes from the alarm set in the child, whose default action ends the process;
        // other signals, such as SIGSEGV or SIGABRT, are reported by number.
        return WTERMSIG(status) == SIGALRM ? "ran past its time limit" : "ended on signal " + std::to_string(WTERMSIG(status));
    }
    // These codes are the ones the child passes to _exit above, and both places must change
    // together. The default branch catches a reader that ends the process itself with some other
    // code.
    switch (WEXITSTATUS(status)) {
    case 0: return {};
    case 3: return "threw something that is not a std::exception";
    case 4: return "ran out of memory";
    case 5: return "left its output behind after a refusal";
    default: return "exited with " + std::to_string(WEXITSTATUS(status));
    }
}

// The name holds target, seed and case number, as in zip-unpacking-1-17.bin, so a repeated run
// with the same seed writes over its earlier file instead of piling up copies.
void save(const char* target, std::uint64_t seed, long long iteration, const QByteArray& input) {
    QDir().mkpath(outputFolder());
    QFile file(QDir(outputFolder()).filePath(QStringLiteral("%1-%2-%3.bin").arg(target).arg(seed).arg(iteration)));
    if (file.open(QIODevice::WriteOnly)) file.write(input);
}

// A long run: TRESSEL_FUZZ_TARGET names the one target to run (the others
// are skipped) and TRESSEL_FUZZ_SECONDS runs it for that long, whatever the
// number of iterations. A target's case count goes to standard output.
bool targetChosen(const char* name) {
    // The name is compared whole, so a misspelled target matches nothing and its run passes
    // without a single case.
    const QString chosen = qEnvironmentVariable("TRESSEL_FUZZ_TARGET");
    return chosen.isEmpty() || chosen == QLatin1String(name);
}

// Counts the cases of one target and decides when to stop. Call next() before each case and
// index() only after next() returned true; before that, index() would be -1.
class FuzzRun {
public:
    FuzzRun(const char* target, long long iterations)
        : target_(target), iterations_(iterations), seconds_(setting("TRESSEL_FUZZ_SECONDS", 0)),
          start_(std::chrono::steady_clock::now()) {}
    // Printing from the destructor gives the count on each way out of the loop, including the
    // early return after several failures.
    ~FuzzRun() { std::cout << "[fuzz] " << target_ << ": " << cases_ << " cases" << std::endl; }
    bool next() {
        if (seconds_ > 0) {
            // The time is checked between cases, so a run can overshoot by the length of its last
            // case. The ++cases_ after && counts a case only when it will run, and is never 0
            // there, so it does not change the outcome.
            return std::chrono::steady_clock::now() - start_ < std::chrono::seconds(seconds_) && ++cases_;
        }
        // With iterations_ at 60 this returns true 60 times, with index() going from 0 to 59, and
        // then false without counting further.
        return cases_ < iterations_ && ++cases_;
    }
    long long index() const { return cases_ - 1; }

private:
    const char* target_;
    long long iterations_;
    long long seconds_;
    std::chrono::steady_clock::time_point start_;
    long long cases_ = 0;
};

// Runs one target in the test process, which keeps the generator and the counts, while each read
// happens in a child. Failures are recorded without ending the test, so one bad case does not hide
// the next; after five the target stops, but later targets of the same test still run.
void fuzz(const Target& target, long long iterations) {
    if (!targetChosen(target.name)) return;
    const std::uint64_t seed = std::uint64_t(setting("TRESSEL_FUZZ_SEED", 1));
    // Mixing in the target's name gives each target its own sequence, so targets that share seed
    // documents are not all handed the same mutations.
    Mutator mutator(seed ^ std::hash<std::string>{}(target.name));
    int failures = 0;
    for (FuzzRun run(target.name, iterations); run.next();) {
        const long long i = run.index();
        // Case i depends on all the draws before it. To get one case again, use its saved file or
        // run from the start with the same seed; starting at i would give other bytes.
        const QByteArray input = mutator.mutate(target.seeds[std::size_t(mutator.pick(target.seeds.size()))]);
        const std::string fault = runLimited(target.read, input);
        // An empty string means the case passed. The input is saved before the failure is
        // reported, and since it is held in this process it survives whatever happened to the
        // child.
        if (!fault.empty()) {
            save(target.name, seed, i, input);
            ADD_FAILURE() << target.name << " case " << i << " (seed " << seed << ") " << fault << "; saved in "
                          << outputFolder().toStdString();
            if (++failures >= 5) return;
        }
    }
}

// The variable replaces the count of each target separately; it is not a total shared between
// them.
long long iterations(long long brief) { return setting("TRESSEL_FUZZ_ITERATIONS", brief); }

// A sealed layered package as its members, every sealed member opened with
// the key that opens it. An opener's case is one member (chosen by the first
// byte of the input) replaced by the rest of the input, sealed again under
// its key when it was sealed, so that the opener reads the mutation itself.
struct UnpackedPackage {
    struct Member {
        QString name;
        QByteArray bytes;
        // Holds the key that opened the member, or nothing when none did; writeWith() seals a
        // member again exactly when this is set.
        std::optional<QString> key;
    };
    std::vector<Member> members;
    // Handed to the opener whole, in the order given to of().
    QStringList keys;

    static UnpackedPackage of(const QByteArray& sealed, const QStringList& keys) {
        UnpackedPackage package;
        package.keys = keys;
        // The outer container opens first, with its own test key, and yields the zip whose members
        // are then tried one by one.
        const std::optional<QByteArray> inner = Decrypter().decrypt(sealed, {test::testKey('f')});
        if (!inner) {
            ADD_FAILURE() << "the seed package does not open";
            return package;
        }
        for (ZipEntry& entry : readZipEntries(*inner)) {
            Member member{entry.name, std::move(entry.bytes), std::nullopt};
            // The first key that opens a member wins and the loop stops, so the already opened
            // bytes are not tried again. A member that no key opens is kept as it was, and
            // mutations then hit its stored bytes directly.
            for (const QString& key : keys) {
                if (const std::optional<QByteArray> opened = Decrypter().tryDecrypt(member.bytes, key)) {
                    member.bytes = *opened;
                    member.key = key;
                    break;
                }
            }
            package.members.push_back(std::move(member));
        }
        return package;
    }

    // Builds one seed per member, led by a byte holding the member's index. writeWith() reads that
    // byte back, so the two must agree on the layout. An unmutated seed reproduces the package,
    // while a mutation of the first byte puts one member's content in the place of another.
    std::vector<QByteArray> seeds() const {
        std::vector<QByteArray> seeds;
        for (size_t i = 0; i < members.size(); ++i) {
            seeds.push_back(QByteArray(1, char(i)) + members[i].bytes);
        }
        return seeds;
    }

    void writeWith(const QByteArray& input, const QString& folder) const {
        // The modulo maps every byte value to a member: with 5 members, 0xff (255) picks member 0
        // and 7 picks member 2. Going through uchar matters, as a negative char would turn into a
        // huge size_t. An empty input picks an index past the end, so the package is written
        // unchanged.
        const size_t replaced = input.isEmpty() ? members.size() : size_t(uchar(input[0])) % members.size();
        for (size_t i = 0; i < members.size(); ++i) {
            QByteArray bytes = i == replaced ? input.mid(1) : members[i].bytes;
            if (members[i].key) {
                // Sealing happens after the replacement; a mutation of the sealed bytes would
                // mostly be stopped at the container and not get to the code that reads the
                // content.
                bytes = Baker().duziData(bytes, *members[i].key);
            }
            const QString path = QDir(folder).filePath(members[i].name);
            // Member names can contain folders, which must exist before QFile can create the file.
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (file.open(QIODevice::WriteOnly)) file.write(bytes);
        }
    }
};

using Opener = std::function<void(const QStringList& keys, const QString& output, const QString& packageDir)>;

// The package written with the case's member and opened with every key; a
// refusal must leave nothing at the output path.
Target openerTarget(const char* name, const UnpackedPackage& package, Opener open) {
    // Package and opener are captured by value, so the target stays usable after the caller's
    // objects are gone. Each case gets a fresh temporary folder, so a file found at the output
    // path can only come from this case.
    return {name, package.seeds(), [package, open](const QByteArray& input) {
                QTemporaryDir dir;
                const QString folder = dir.filePath("package");
                package.writeWith(input, folder);
                const QString output = dir.filePath("out");
                try {
                    open(package.keys, output, folder);
                } catch (const std::exception&) {
                    // Both the final path and its ".partial" neighbour count as output. LeftBehind
                    // is not a std::exception, so runLimited() can tell it from a refusal, whereas
                    // the plain rethrow below passes as one. Output after a successful open is
                    // expected and not looked at.
                    if (QFile::exists(output) || QFile::exists(output + ".partial")) throw LeftBehind{};
                    throw;
                }
            }};
}

// Seals one stretch of the flat text. `text` must be the characters that stand at `from`, as its
// length also sets the end: in "Keep this secret part", "secret" starts at 10 and ends before 16.
QByteArray sealDocx(const QByteArray& docx, int from, const QString& text) {
    return WordLayeredBaker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); })
        .duziLayeredDocxNow("a.docx", docx, test::keySetFor({"L"}),
                            {TextRedaction(1, from, from + int(text.size()), text, "L")});
}

// Two slides: a title and a filled shape with text, and a picture the
// second slide alone uses.
QByteArray pptxDeck() {
    // The picture is encoded here so that the deck carries a valid PNG without a fixture file.
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const QString frame = "<a:xfrm><a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"1828800\" cy=\"914400\"/></a:xfrm>";
    test::PptxBuilder deck = test::PptxBuilder::withSlides({"One", "Two"});
    deck.set("ppt/slides/slide1.xml",
             test::pptxSlideXml({"One"}, "<p:sp><p:nvSpPr><p:cNvPr id=\"5\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                                         "<p:spPr>" + frame + "<a:prstGeom prst=\"roundRect\"/><a:solidFill><a:srgbClr "
                                         "val=\"00FF00\"/></a:solidFill></p:spPr><p:txBody><a:bodyPr anchor=\"ctr\"/>"
                                         "<a:p><a:r><a:rPr sz=\"2400\" b=\"1\"/><a:t>Text</a:t></a:r></a:p></p:txBody>"
                                         "</p:sp>"));
    deck.set("ppt/slides/slide2.xml",
             test::pptxSlideXml({"Two"}, "<p:pic><p:blipFill><a:blip r:embed=\"rId9\"/></p:blipFill><p:spPr>" + frame +
                                         "</p:spPr></p:pic>"));
    // The relationship below is resolved from ppt/slides, so "../media/image1.png" leads to this
    // part, and its id must equal the r:embed value in slide 2. If any of the three drifts apart,
    // the picture is no longer tied to the slide.
    deck.set("ppt/media/image1.png", png);
    deck.relationship("ppt/slides/_rels/slide2.xml.rels", test::pptxRelationship("rId9", "image", "../media/image1.png"));
    return deck.build();
}


std::vector<QByteArray> wordSeeds() {
    using test::DocxBuilder;
    std::vector<QByteArray> seeds = {
        DocxBuilder::minimal("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>").build(),
        DocxBuilder::minimal("<w:p><w:bookmarkStart w:id=\"0\" w:name=\"b\"/><w:r><w:t>x</w:t></w:r>"
                             "<w:bookmarkEnd w:id=\"0\"/></w:p>")
            .stored()
            .build(),
    };
    for (const char* name : {"plain.docx", "rich.docx"}) {
        // A fixture that cannot be opened is left out without a failure; the built documents
        // before it keep the list from being empty.
        QFile file(QStringLiteral(TRESSEL_TEST_DATA_DIR "/word/data/libreoffice/") + name);
        if (file.open(QIODevice::ReadOnly)) seeds.push_back(file.readAll());
    }
    return seeds;
}

// Parsing and the preflight are separate steps that can each refuse by throwing; the preflight
// sees only packages that parsed.
void admit(const QByteArray& docx) {
    const WordPackage package = WordPackage::parse(docx);
    runPreflight(package);
}

}  // namespace

TEST(HostileInputFuzz, WordAdmission) {
    fuzz({"word-package", wordSeeds(), admit}, iterations(60));
}

// The XML of the main document mutated, the package around it intact.
TEST(HostileInputFuzz, WordAdmissionOfMutatedXml) {
    const QByteArray body = test::documentXml(
        "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">a &amp; b"
        "</w:t></w:r><w:hyperlink w:anchor=\"x\"><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>");
    // Complex fields in the shapes whose cached results the strip clears: a
    // PAGE field in one run; a NUMPAGES field split over runs as Word writes
    // it; a DATE field whose result starts in the run of its separator and
    // runs on over a paragraph into the run of its end; and, crafted, a TIME
    // field whose result holds a bookmark and a PAGE field whose result holds
    // runs nested in the field's run. A bookmark or a run there shares the
    // run of the field's start, where only the clearing takes it away.
    const QByteArray fields = test::documentXml(
        "<w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
        "<w:fldChar w:fldCharType=\"begin\"/><w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"
        "<w:fldChar w:fldCharType=\"separate\"/><w:t>3</w:t><w:fldChar w:fldCharType=\"end\"/></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> of </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
        "<w:r><w:instrText xml:space=\"preserve\"> NUMPAGES </w:instrText></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:rPr><w:noProof/></w:rPr><w:t>9</w:t></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>DATE \\@ \"d MMMM yyyy\"</w:instrText>"
        "<w:fldChar w:fldCharType=\"separate\"/><w:t>17</w:t></w:r><w:r><w:t xml:space=\"preserve\"> December</w:t>"
        "<w:tab/></w:r></w:p><w:p><w:r><w:br/><w:t>2026</w:t><w:fldChar w:fldCharType=\"end\"/></w:r>"
        "<w:r><w:t>.</w:t></w:r></w:p>"
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>TIME</w:instrText>"
        "<w:fldChar w:fldCharType=\"separate\"/><w:bookmarkStart w:id=\"1\" w:name=\"t\"/><w:t>10:30</w:t>"
        "<w:bookmarkEnd w:id=\"1\"/></w:r><w:r><w:t>am</w:t><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
        "<w:fldChar w:fldCharType=\"separate\"/><w:r><w:rPr><w:i/></w:rPr><w:t>4</w:t><w:r><w:t>5</w:t></w:r></w:r>"
        "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p>");
    // The package is built around the XML after the mutation, so its zip records describe the
    // mutated bytes and damage shows up in the XML reader, not in the unpacking.
    const auto read = [](const QByteArray& xml) {
        admit(test::DocxBuilder::minimal().set("word/document.xml", xml).stored().build());
    };
    // The seeds themselves are admitted: the mutations start from documents
    // whose fields the strip clears.
    for (const QByteArray& seed : {body, fields}) {
        // A refusal counts as a pass in the fuzz run, so a seed that is refused from the start
        // would quietly turn most cases into the same early refusal. This check runs in the test
        // process itself, without the child's limits.
        try {
            read(seed);
        } catch (const DocxDuziException& e) {
            ADD_FAILURE() << "a seed is refused: " << e.details().join("\n").toStdString();
        }
    }
    fuzz({"word-xml", {body, fields}, read}, iterations(60));
}

TEST(HostileInputFuzz, ZipUnpacking) {
    using test::DocxBuilder;
    const std::vector<QByteArray> seeds = {
        DocxBuilder().add("a.txt", "some text").add("dir/", {}, DocxBuilder::Kind::Folder).add("dir/b.bin", "bb").build(),
        DocxBuilder().stored().add("a.txt", QByteArray(3000, 'a')).build(),
    };
    const auto read = [](const QByteArray& zip) {
        QTemporaryDir dir;
        const QString path = dir.filePath("in.zip");
        QFile file(path);
        // A failed or short write ends the case early, because the unpacking would then read
        // something other than the mutation.
        if (!file.open(QIODevice::WriteOnly) || file.write(zip) != zip.size()) return;
        // Closing flushes the buffered bytes; extractZip() opens the file by its path and would
        // otherwise see a shorter one.
        file.close();
        // The caps of 1000 entries and 64 MiB lie far below the child's memory limit, so a small
        // archive that claims a huge content should be refused by them before the child runs out
        // of memory.
        extractZip(dir.filePath("out"), path, {.maxEntries = 1000, .maxTotalBytes = 64 << 20});
    };
    fuzz({"zip-unpacking", seeds, read}, iterations(60));
}

TEST(HostileInputFuzz, SealedContainerOpener) {
    const QString key(64, QLatin1Char('a'));
    const std::vector<QByteArray> seeds = {Baker().duziData("a sealed document", key),
                                           Baker().duziData(QByteArray(5000, 'x'), key)};
    // Here the mutation hits the sealed bytes themselves and nothing is sealed again, the opposite
    // of the opener targets. The result is ignored: failing to open is as good as opening.
    const auto read = [key](const QByteArray& sealed) { Decrypter().tryDecrypt(sealed, key); };
    fuzz({"sealed-container", seeds, read}, iterations(60));
}

// The layered Word duzi of a mutated document, over a few characters that
// the case's size picks, so that runs are cut at different places.
TEST(HostileInputFuzz, WordLayeredDuzi) {
    const auto read = [](const QByteArray& docx) {
        const DocxDuziAnalysis analysis = WordLayeredBaker::analyze(docx);
        const QString& flat = analysis.mapping->flatText();
        // Without text there is nothing to redact, and the modulo on the next line would divide by
        // zero.
        if (flat.isEmpty()) return;
        // The stretch is 1 to 5 characters before widening. For a document of 1203 bytes with 5
        // characters of flat text, from is 1203 % 5 = 3 and to is min(5, 3 + 1 + 3) = 5. Both ends
        // then move outward to cluster boundaries, so that no character made of several code units
        // is cut in half.
        qsizetype from = qsizetype(docx.size()) % flat.size();
        qsizetype to = std::min(flat.size(), from + 1 + qsizetype(docx.size()) % 5);
        while (from > 0 && !analysis.mapping->isClusterBoundary(from)) --from;
        while (to < flat.size() && !analysis.mapping->isClusterBoundary(to)) ++to;
        sealDocx(docx, int(from), flat.mid(from, to - from));
    };
    fuzz({"word-layered-duzi", wordSeeds(), read}, iterations(60));
}

TEST(HostileInputFuzz, WordLayeredOpener) {
    const QByteArray docx = test::DocxBuilder::minimal(
                                "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Keep this secret part</w:t>"
                                "</w:r></w:p>")
                                .build();
    // The redaction covers "secret" alone, so the package has both text that stays and text that
    // was taken out. The sealing is done once here; the cases only rewrite members.
    const UnpackedPackage package = UnpackedPackage::of(sealDocx(docx, 10, "secret"), {test::testKey('1')});
    fuzz(openerTarget("word-layered-opener", package,
                      [](const QStringList& keys, const QString& output, const QString& dir) {
                          WordDecrypter().unbakeLayeredDocxNow(keys, output, dir);
                      }),
         iterations(60));
}

TEST(HostileInputFuzz, PowerPointReaders) {
    const std::vector<QByteArray> seeds = {pptxDeck(), test::PptxBuilder::withSlides({"Alone"}).stored().build()};
    fuzz({"pptx-slides", seeds, [](const QByteArray& deck) { PowerPointSlideFinder().findSlidesIn(deck); }},
         iterations(60));
    fuzz({"pptx-previews", seeds, [](const QByteArray& deck) { PowerPointPreviewRenderer::renderBytes(deck); }},
         iterations(60));
    // The drawing process's reply, as the application reads it (whole, and
    // in two pieces).
    std::vector<QByteArray> replies;
    // Records a valid reply for each deck by rendering it in the test process: the callbacks
    // append the opening and each drawn slide as they come, and the end record closes it with the
    // work done. These two recordings are the seeds of the reply target.
    for (const QByteArray& deck : seeds) {
        QByteArray reply;
        PowerPointPreviewProgress progress;
        progress.started = [&reply](int height, double aspectRatio, std::uint32_t parts,
                                    const std::vector<std::uint32_t>& listings) {
            reply += previewreply::begin(height, aspectRatio, parts, listings);
        };
        progress.drawn = [&reply](std::uint32_t part, const QByteArray& png) { reply += previewreply::slide(part, png); };
        const std::optional<PowerPointPreviewDocument> document = PowerPointPreviewRenderer::renderBytes(deck, progress);
        // Ends the whole test when a seed does not render, so the reply and sealing targets after
        // it do not run.
        ASSERT_TRUE(document);
        replies.push_back(reply + previewreply::end(document->workSteps));
    }
    // The same bytes go to one reader whole and to another in two halves, 3 and 4 bytes for an
    // input of 7, so a record can be split at the cut and must wait for its rest. The two outcomes
    // are not compared. If the first reader throws, the second is not reached.
    const auto readReply = [](const QByteArray& bytes) {
        PowerPointPreviewReply whole;
        whole.take(bytes);
        whole.document();
        PowerPointPreviewReply pieces;
        pieces.take(bytes.first(bytes.size() / 2));
        pieces.take(bytes.sliced(bytes.size() / 2));
        pieces.document();
    };
    fuzz({"pptx-preview-reply", replies, readReply}, iterations(60));
    const auto seal = [](const QByteArray& deck) {
        QTemporaryDir work;
        // Both seeds have a first slide, so the label fits the unmutated decks.
        PowerPointLayeredBaker().duziLayeredPptxNow(deck, test::keySetFor({"Slide 1"}), {"Slide 1"}, work.path());
    };
    fuzz({"pptx-duzi", seeds, seal}, iterations(60));
}

TEST(HostileInputFuzz, PowerPointOpener) {
    QTemporaryDir work;
    // Sealing the second slide takes in the slide that alone uses the picture, so the package
    // holds more than slide XML to open again.
    const QByteArray sealed =
        PowerPointLayeredBaker().duziLayeredPptxNow(pptxDeck(), test::keySetFor({"Slide 2"}), {"Slide 2"}, work.path());
    const UnpackedPackage package = UnpackedPackage::of(sealed, {test::testKey('1')});
    fuzz(openerTarget("pptx-opener", package,
                      [](const QStringList& keys, const QString& output, const QString& dir) {
                          PowerPointDecrypter().unbakeLayeredPptxNow(keys, output, dir);
                      }),
         iterations(60));
}

// The cells cover several ways to hold a value: A1 an inline string, B1 and A2 indexes into the
// shared strings (0 is "Total", 1 is "Secret"), and B2 a formula that refers to A2 and so depends
// on a cell in the sealed column.
QByteArray workbook() {
    return test::workbookBuilder({{"Data", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>"
                                           "<c r=\"B1\" t=\"s\"><v>0</v></c></row><row r=\"2\"><c r=\"A2\" "
                                           "t=\"s\"><v>1</v></c><c r=\"B2\"><f>A2&amp;\"x\"</f><v>0</v></c></row>"}})
        .set("xl/sharedStrings.xml", test::sharedStringsXml({"Total", "Secret"}))
        .build();
}

TEST(HostileInputFuzz, ExcelDuzi) {
    const std::vector<QByteArray> seeds = {workbook(), test::excelFixture("single.xlsx")};
    const auto seal = [](const QByteArray& bytes) {
        XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor({"Data!A"}), {"Data!A"});
    };
    fuzz({"xlsx-duzi", seeds, seal}, iterations(60));
}

TEST(HostileInputFuzz, ExcelOpener) {
    const QByteArray sealed =
        XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", workbook(), test::keySetFor({"Data!A"}), {"Data!A"});
    const UnpackedPackage package = UnpackedPackage::of(sealed, {test::testKey('1')});
    fuzz(openerTarget("xlsx-opener", package,
                      [](const QStringList& keys, const QString& output, const QString& dir) {
                          XlsxDecrypter().unbakeLayeredXlsxNow(keys, output, dir);
                      }),
         iterations(60));
}

// The helper limits itself; its case fails when it ends on a signal, takes
// longer than the driver waits, or answers with anything but one object.
TEST(HostileInputFuzz, PdfHelper) {
    // Kept apart from the document text because both PDFs need its size for the stream's /Length.
    const std::string page = "BT /F1 24 Tf 72 700 Td (Page one) Tj ET q 1 0 0 RG 72 72 100 100 re S Q";
    // This document has no cross-reference table and no startxref, so a reader has to find the
    // objects by scanning for them.
    const std::string pdf = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>\nendobj\n"
                            "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                            "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                            "/Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n"
                            "4 0 obj\n<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page +
                            "\nendstream\nendobj\n"
                            "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
                            "6 0 obj\n<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>\nendobj\n"
                            "7 0 obj\n<< /Title (One) /Parent 6 0 R /Dest [3 0 R /Fit] >>\nendobj\n"
                            "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // The same document with its font and outline packed into an object
    // stream behind a cross-reference stream (unfiltered), so that cases
    // reach the object streams' offsets and the cross-reference chain.
    const std::string packed = [&] {
        std::string bytes = "%PDF-1.7\n";
        // Indexed by object number, 0 to 9. Only objects written through the lambda below get an
        // offset; 5 to 7 live inside object 8 and have none.
        std::vector<size_t> at(10, 0);
        const auto object = [&](int number, const std::string& body) {
            // The offset must be noted before the object is appended, as the cross-reference
            // points at its first byte.
            at[size_t(number)] = bytes.size();
            bytes += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        };
        object(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>");
        object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >> >> >>");
        object(4, "<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream");
        const std::string members[] = {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                       "<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                                       "<< /Title (One) /Parent 6 0 R /Dest [3 0 R /Fit] >>"};
        std::string table, body;
        // Builds the stream's header of number and offset pairs, with offsets counted from the
        // start of the body. The font takes 55 bytes with its newline and the outline 56, which
        // gives "5 0 6 55 7 111 ". That header is 15 bytes long, and its size becomes /First.
        for (int i = 0; i < 3; ++i) {
            table += std::to_string(5 + i) + " " + std::to_string(body.size()) + " ";
            body += members[i] + "\n";
        }
        object(8, "<< /Type /ObjStm /N 3 /First " + std::to_string(table.size()) + " /Length " +
                      std::to_string(table.size() + body.size()) + " >>\nstream\n" + table + body + "\nendstream");
        // The cross-reference stream lists itself, so its offset is needed before its rows are
        // made. That is why object 9 is put together by hand below.
        const size_t start = bytes.size();
        // Each entry is 7 bytes, matching /W [1 4 2]: the type, a 4-byte big-endian field and a
        // 2-byte index. row(2, 8, 1) gives 02 00 00 00 08 00 01, meaning the second object in
        // object stream 8.
        const auto row = [](int type, size_t field, int index) {
            std::string entry(1, char(type));
            for (int shift = 24; shift >= 0; shift -= 8) entry += char((field >> shift) & 0xff);
            return entry + char(index >> 8) + char(index & 0xff);
        };
        // Rows stand in order of object number and must number exactly /Size: 0 is free, 1 to 4
        // are offsets, 5 to 7 point into stream 8, and 8 and 9 are offsets again, 70 bytes in all.
        // The zero bytes survive because the pieces are joined as std::string, not as C strings.
        std::string rows = row(0, 0, 0);
        for (int number = 1; number <= 4; ++number) rows += row(1, at[size_t(number)], 0);
        rows += row(2, 8, 0) + row(2, 8, 1) + row(2, 8, 2) + row(1, at[8], 0) + row(1, start, 0);
        return bytes + "9 0 obj\n<< /Type /XRef /Size 10 /W [1 4 2] /Root 1 0 R /Length " +
               std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
               std::to_string(start) + "\n%%EOF\n";
    }();
    QTemporaryDir dir;
    const QString input = dir.filePath("in.pdf");
    // Unlike the other targets this runs in the test process and returns the fault as text, since
    // the helper is already a process of its own. It gives one input to three commands in turn and
    // stops at the first fault.
    const auto read = [&](const QByteArray& bytes) -> std::string {
        // The same file is used for each case; opening it with WriteOnly truncates it, so a
        // shorter input keeps no tail of the previous one.
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly)) return "the input could not be written";
        file.write(bytes);
        file.close();
        std::string fault;
        for (const QStringList& arguments :
             {QStringList{"split-pages", "--input", input, "--output-dir", dir.filePath("split"), "--base-name", "p"},
              QStringList{"render-page", "--input", input, "--output", dir.filePath("p.png"), "--page", "0",
                          "--dpi", "50"},
              QStringList{"validate-ingredients", "--input", input, "--type", "pdf"}}) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The helper gets its limits through the environment, added to the inherited one.
            environment.insert("TRESSEL_PDF_TIME_BUDGET_MS", QString::number(kChildSeconds * 1000));
            environment.insert("TRESSEL_PDF_MEMORY_MB", QString::number(kChildMemory >> 20));
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"), arguments);
            // The driver waits 30 seconds against a budget of 20, which leaves the helper time to
            // notice its own limit and still answer with JSON.
            if (!process.waitForFinished(int(kChildSeconds + 10) * 1000)) {
                process.kill();
                // Waits for the killed process to be gone before the QProcess is destroyed and the
                // next command reuses the folder.
                process.waitForFinished();
                fault = arguments.front().toStdString() + " ran past its time limit";
            } else if (process.exitStatus() != QProcess::NormalExit) {
                fault = arguments.front().toStdString() + " ended on a signal";
            } else {
                const QByteArray out = process.readAllStandardOutput();
                // With exceptions turned off, malformed JSON gives a discarded value for which
                // is_object() is false, so it ends in the fault below instead of a throw.
                const auto reply = nlohmann::ordered_json::parse(out.toStdString(), nullptr, false);
                // A refusal is a good answer as long as it is one object with a "success" member,
                // whatever its value. Exactly one newline is required, so extra lines of output
                // around the object fail the case.
                if (out.count('\n') != 1 || !reply.is_object() || !reply.contains("success")) {
                    fault = arguments.front().toStdString() + " answered " + out.left(200).toStdString();
                }
            }
            if (!fault.empty()) break;
        }
        return fault;
    };
    const std::uint64_t seed = std::uint64_t(setting("TRESSEL_FUZZ_SEED", 1));
    Mutator mutator(seed ^ 0x5044465fu);
    if (!targetChosen("pdf-helper")) return;
    // A sixth of the usual count, since one case starts up to three processes: 60 gives 10 cases.
    // The lower bound of 1 keeps a very small TRESSEL_FUZZ_ITERATIONS from skipping the helper
    // altogether.
    for (FuzzRun run("pdf-helper", std::max(1LL, iterations(60) / 6)); run.next();) {
        const long long i = run.index();
        // Even cases mutate the plain document and odd ones the packed one, so both get an equal
        // share even in a brief run.
        const QByteArray bytes = mutator.mutate(QByteArray::fromStdString(i % 2 == 0 ? pdf : packed));
        const std::string fault = read(bytes);
        if (!fault.empty()) {
            save("pdf-helper", seed, i, bytes);
            ADD_FAILURE() << "pdf-helper case " << i << " (seed " << seed << "): " << fault;
        }
    }
}

}  // namespace tressel
