#pragma once

// The drawings one page leads to (its content, forms, tiling patterns, Type 3
// glyphs, soft masks, appearances), each stream read once with each set of
// resources it is drawn with; what the renderer reads for the page when
// every form counts each time it is drawn; and the shadings it paints.

#include "content/content_lexer.h"
#include "content/shading_functions.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace tressel::pdfhelper::contentcheck {

// Resources and what tells them apart: a dictionary of its own, or (written
// inside its holder) the object that holds it.
struct Resources {
    QPDFObjectHandle dictionary;
    QPDFObjGen key;
};

// A stream that draws with one set of resources: a form, a pattern, a
// glyph, an appearance.
struct Drawing {
    std::vector<QPDFObjectHandle> streams;
    Resources resources;
    // The area of its box (0: unknown), which no operation paints past.
    double extent = 0;
    int id = -1;
};

// The drawings still to read for one page, each stream taken once with each
// set of resources it is drawn with.
class WorkList {
public:
    explicit WorkList(FunctionCosts& functions) : functions_(functions) {}

    // A shading painted `times` times: its function's work per pixel (a
    // function-based one) or for its table of steps (axial, radial).
    void addShading(QPDFObjectHandle shading, long long times);
    long long shadingPerPixel() const { return shadingPerPixel_; }
    // A mesh shading painted as a pattern `times` times: its triangles or
    // patches where they lie, in the page's space (what `sh` paints, the
    // lexer counts).
    void addPatternMesh(QPDFObjectHandle shading, long long times);
    long long shadingOperations() const { return shadingOperations_; }

    // Adds `drawing` as drawn `times` times by the drawing `parent`: a form
    // is read again each time it is drawn. -1: read once for the page (its
    // content, appearances, and what the renderer reads once and keeps:
    // patterns, glyphs; soft masks, held only while drawn). What it paints
    // counts `scale` times its own area (the forms' matrices, summed over
    // the times drawn; 0 for glyphs, which the text that shows them counts).
    // `glyphOf`: for the procedure of a Type 3 glyph, the drawing that shows
    // it (read once for the page all the same), for how deep glyphs nest.
    void add(Drawing drawing, int parent, long long times, double scale = 1, int glyphOf = -1);
    bool empty() const { return pending_.empty(); }
    Drawing take() {
        Drawing drawing = std::move(pending_.back());
        pending_.pop_back();
        return drawing;
    }
    void setScanned(int id, long long operators, const Painting& painting) {
        nodes_[static_cast<size_t>(id)].operators = operators;
        nodes_[static_cast<size_t>(id)].painting = painting;
    }

    // A picture the page draws (each once: the renderer keeps it for the
    // page once read).
    void addImage(QPDFObjectHandle image) {
        if (!image.isIndirect() || imagesSeen_.insert(image.getObjGen()).second) images_.push_back(image);
    }
    const std::vector<QPDFObjectHandle>& images() const { return images_; }

    // What the renderer reads for the page with every form counted each
    // time it is drawn (a form that leads back to itself is drawn no further,
    // as the renderer does): the operators, and the forms drawn, each up to
    // just past its limit; and what it paints in the page's space, each
    // operation at most the page (`pageArea`). Without recursion.
    // `formNesting`: how deep forms nest in one another below the page (a
    // form the page draws is 1 deep, a form that form draws 2, and so on);
    // `glyphNesting` the same for the procedures of Type 3 glyphs that show
    // Type 3 glyphs; each the longest chain without a drawing met twice.
    struct Drawn {
        long long operators = 0;
        long long forms = 0;
        Painting painting;
        int formNesting = 0;
        int glyphNesting = 0;
    };
    Drawn drawn(double pageArea) const;

private:
    static constexpr long long kMaxEdges = 1'000'000;
    // The renderer works out an axial or radial shading's function for a
    // table of this many steps.
    static constexpr long long kShadingSteps = 256;
    FunctionCosts& functions_;
    long long shadingPerPixel_ = 0;
    long long shadingOperations_ = 0;
    Painting meshes_;
    struct Edge {
        int child = 0;
        long long times = 0;
        double scale = 0;
    };
    struct Node {
        long long operators = 0;
        Painting painting;
        std::vector<Edge> drawn;
        // The Type 3 glyph procedures it shows (counted for nesting only).
        std::vector<int> glyphs;
    };
    [[noreturn]] static void tooMany();
    // How deep forms and Type 3 glyphs nest below any drawing of the page.
    std::pair<int, int> nesting() const;

    std::map<std::pair<QPDFObjGen, QPDFObjGen>, int> ids_;
    std::vector<Node> nodes_;
    std::vector<std::pair<int, double>> roots_;
    std::vector<Drawing> pending_;
    long long edges_ = 0;
    std::set<QPDFObjGen> imagesSeen_;
    std::vector<QPDFObjectHandle> images_;
};

}  // namespace tressel::pdfhelper::contentcheck
