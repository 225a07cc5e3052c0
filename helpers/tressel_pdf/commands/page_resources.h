#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <string>

namespace tressel::pdfhelper {

// The resource pass of a split: drops from a page file the fonts and
// XObjects that its content never names, in the page's resources and in
// those of every form they hold (a resource dictionary shared by all pages
// names every page's images and forms). It keeps what qpdf's own pass keeps
// (`QPDFPageObjectHelper::removeUnreferencedResources`): a name counts as
// named when it stands before a resource operator (Do, Tf, gs, cs, CS, scn,
// SCN, sh, BDC, DP); a form whose content does not parse, or that names a
// font or XObject its own resources lack, keeps all of its resources and so
// does the page above it; a name that a form without resources of its own
// takes from the page stays in the page's.
//
// Unlike qpdf's pass, which reads the content of the page and of every form
// again for each page file, this one reads each content stream once for the
// whole split (qpdf's tokenizer, on the source document) and keeps the names
// it found: a stream shared by many pages costs one read. The tokenizer's
// work is charged to the run's work meter as it reads.
class PageResourcePass {
public:
    explicit PageResourcePass(QPDF& source) : source_(source) {}
    PageResourcePass(const PageResourcePass&) = delete;
    PageResourcePass& operator=(const PageResourcePass&) = delete;

    // `copy`: the page as copied into its page file; `original`: that page in
    // the source document (the copy mirrors it object for object).
    void removeUnreferenced(QPDFObjectHandle copy, QPDFObjectHandle original);

    // How many content readings the pass has made so far (each distinct
    // content once).
    long long readings() const { return readings_; }

private:
    // What one content (a page's streams, or a form) names.
    struct Names {
        bool readable = true;
        std::set<std::string> named;  // before any resource operator
        std::set<std::string> fontsAndXObjects;  // before Tf or Do
    };
    Names read(QPDFObjectHandle object);
    const Names& namesOf(QPDFObjectHandle copy, QPDFObjectHandle original, Names& scratch);
    bool filter(QPDFObjectHandle copy, QPDFObjectHandle original, std::set<std::string>& unresolved);

    QPDF& source_;
    std::map<std::string, Names> memo_;
    size_t kept_ = 0;
    long long readings_ = 0;
};

}  // namespace tressel::pdfhelper
