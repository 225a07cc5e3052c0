// A small fuzz driver of our own: small seeds are mutated and handed to the
// readers of outside bytes (the Word admission, zip unpacking, the sealed
// container opener, the PDF helper). Each case runs in a child process (the
// helper in its own) under a time and memory limit; a case that ends on a
// signal, runs out of time or memory, or (for the helper) answers with
// anything but one JSON object is saved and fails the test.
//
// scripts/test runs it briefly with a fixed seed; docs/fuzzing.md gives the
// command for a longer run (TRESSEL_FUZZ_ITERATIONS, TRESSEL_FUZZ_SEED).
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/docx_builder.h"
#include "word/word_package.h"
#include "word/admission/word_preflight.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tressel {
namespace {

constexpr unsigned kChildSeconds = 20;
constexpr rlim_t kChildMemory = rlim_t(1) << 30;
constexpr qsizetype kMaxInput = 4 << 20;

long long setting(const char* name, long long fallback) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok ? value : fallback;
}

QString outputFolder() {
    const QString configured = qEnvironmentVariable("TRESSEL_FUZZ_OUTPUT");
    return configured.isEmpty() ? QDir::cleanPath(QStringLiteral(TRESSEL_BIN_DIR "/../test-output/fuzz")) : configured;
}

// Mutations that reach the faults of readers: flipped bits, boundary bytes
// and integers, cut, copied and many times repeated stretches.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    QByteArray mutate(QByteArray data) {
        const int steps = 1 + int(pick(4));
        for (int i = 0; i < steps && !data.isEmpty(); ++i) {
            const qsizetype at = qsizetype(pick(std::uint64_t(data.size())));
            switch (pick(7)) {
            case 0:
                data[at] = char(data[at] ^ (1 << pick(8)));
                break;
            case 1: {
                static const char bytes[] = {0, '\xff', '\x7f', '\x80', '<', '>', '"', '[', '{', '/', 'q'};
                data[at] = bytes[pick(sizeof bytes)];
                break;
            }
            case 2:
                data.remove(at, qsizetype(pick(64)) + 1);
                break;
            case 3:
                data.insert(qsizetype(pick(std::uint64_t(data.size()))), data.mid(at, qsizetype(pick(256)) + 1));
                break;
            case 4: {
                static const quint32 values[] = {0, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0xffffu, 1};
                const quint32 value = values[pick(std::size(values))];
                for (int b = 0; b < 4 && at + b < data.size(); ++b) data[at + b] = char((value >> (8 * b)) & 0xff);
                break;
            }
            case 5:
                data.truncate(at);
                break;
            default: {
                const QByteArray stretch = data.mid(at, qsizetype(pick(16)) + 1);
                data.insert(at, stretch.repeated(int(pick(20'000)) + 2));
                break;
            }
            }
        }
        return data.left(kMaxInput);
    }

    std::uint64_t pick(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

private:
    std::mt19937_64 random_;
};

struct Target {
    const char* name;
    std::vector<QByteArray> seeds;
    std::function<void(const QByteArray&)> read;  // throws its refusals
};

// Runs `read` in a child under the limits: "" when it ended (refusal or
// success), else what went wrong.
std::string runLimited(const std::function<void(const QByteArray&)>& read, const QByteArray& input) {
    const pid_t child = ::fork();
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's shadow memory would not fit under the cap
        const rlimit memory{kChildMemory, kChildMemory};
        ::setrlimit(RLIMIT_DATA, &memory);
#endif
        ::alarm(kChildSeconds);
        try {
            read(input);
        } catch (const std::bad_alloc&) {
            ::_exit(4);
        } catch (const std::exception&) {
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "ran past its time limit" : "ended on signal " + std::to_string(WTERMSIG(status));
    }
    switch (WEXITSTATUS(status)) {
    case 0: return {};
    case 3: return "threw something that is not a std::exception";
    case 4: return "ran out of memory";
    default: return "exited with " + std::to_string(WEXITSTATUS(status));
    }
}

void save(const char* target, std::uint64_t seed, long long iteration, const QByteArray& input) {
    QDir().mkpath(outputFolder());
    QFile file(QDir(outputFolder()).filePath(QStringLiteral("%1-%2-%3.bin").arg(target).arg(seed).arg(iteration)));
    if (file.open(QIODevice::WriteOnly)) file.write(input);
}

void fuzz(const Target& target, long long iterations) {
    const std::uint64_t seed = std::uint64_t(setting("TRESSEL_FUZZ_SEED", 1));
    Mutator mutator(seed ^ std::hash<std::string>{}(target.name));
    int failures = 0;
    for (long long i = 0; i < iterations; ++i) {
        const QByteArray input = mutator.mutate(target.seeds[std::size_t(mutator.pick(target.seeds.size()))]);
        const std::string fault = runLimited(target.read, input);
        if (!fault.empty()) {
            save(target.name, seed, i, input);
            ADD_FAILURE() << target.name << " case " << i << " (seed " << seed << ") " << fault << "; saved in "
                          << outputFolder().toStdString();
            if (++failures >= 5) return;
        }
    }
}

long long iterations(long long brief) { return setting("TRESSEL_FUZZ_ITERATIONS", brief); }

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
        QFile file(QStringLiteral(TRESSEL_TEST_DATA_DIR "/word/data/libreoffice/") + name);
        if (file.open(QIODevice::ReadOnly)) seeds.push_back(file.readAll());
    }
    return seeds;
}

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
    const auto read = [](const QByteArray& xml) {
        admit(test::DocxBuilder::minimal().set("word/document.xml", xml).stored().build());
    };
    fuzz({"word-xml", {body}, read}, iterations(60));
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
        if (!file.open(QIODevice::WriteOnly) || file.write(zip) != zip.size()) return;
        file.close();
        extractZip(dir.filePath("out"), path, {.maxEntries = 1000, .maxTotalBytes = 64 << 20});
    };
    fuzz({"zip-unpacking", seeds, read}, iterations(60));
}

TEST(HostileInputFuzz, SealedContainerOpener) {
    const QString key(64, QLatin1Char('a'));
    const std::vector<QByteArray> seeds = {Baker().duziData("a sealed document", key),
                                           Baker().duziData(QByteArray(5000, 'x'), key)};
    const auto read = [key](const QByteArray& sealed) { Decrypter().tryDecrypt(sealed, key); };
    fuzz({"sealed-container", seeds, read}, iterations(60));
}

// The helper limits itself; its case fails when it ends on a signal, takes
// longer than the driver waits, or answers with anything but one object.
TEST(HostileInputFuzz, PdfHelper) {
    const std::string page = "BT /F1 24 Tf 72 700 Td (Page one) Tj ET q 1 0 0 RG 72 72 100 100 re S Q";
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
    QTemporaryDir dir;
    const QString input = dir.filePath("in.pdf");
    const auto read = [&](const QByteArray& bytes) -> std::string {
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
            environment.insert("TRESSEL_PDF_TIME_BUDGET_MS", QString::number(kChildSeconds * 1000));
            environment.insert("TRESSEL_PDF_MEMORY_MB", QString::number(kChildMemory >> 20));
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"), arguments);
            if (!process.waitForFinished(int(kChildSeconds + 10) * 1000)) {
                process.kill();
                process.waitForFinished();
                fault = arguments.front().toStdString() + " ran past its time limit";
            } else if (process.exitStatus() != QProcess::NormalExit) {
                fault = arguments.front().toStdString() + " ended on a signal";
            } else {
                const QByteArray out = process.readAllStandardOutput();
                const auto reply = nlohmann::ordered_json::parse(out.toStdString(), nullptr, false);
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
    const long long count = std::max(1LL, iterations(60) / 6);
    for (long long i = 0; i < count; ++i) {
        const QByteArray bytes = mutator.mutate(QByteArray::fromStdString(pdf));
        const std::string fault = read(bytes);
        if (!fault.empty()) {
            save("pdf-helper", seed, i, bytes);
            ADD_FAILURE() << "pdf-helper case " << i << " (seed " << seed << "): " << fault;
        }
    }
}

}  // namespace tressel
