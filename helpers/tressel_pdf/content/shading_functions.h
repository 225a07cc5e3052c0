#pragma once

// What the functions of the shadings a page paints cost the renderer: the
// operations of one evaluation, each function measured once per document.

#include <qpdf/QPDFObjectHandle.hh>

#include <map>

namespace tressel::pdfhelper::contentcheck {

// The operations of the functions the shadings of a document name, each
// function measured once for the document.
class FunctionCosts {
public:
    // The operations one evaluation of `function` takes (an array of
    // functions, one each): a PostScript calculator's words, a stitching
    // function's parts and a few for the rest. Without recursion; a function
    // met again on the way counts once more at most.
    long long operationsOf(QPDFObjectHandle function);

private:
    long long wordsOf(QPDFObjectHandle program);

    std::map<QPDFObjGen, long long> words_;
};

// What a mesh shading (free-form or lattice triangles, Coons or tensor
// patches) paints, read from its data as it decodes: the number of
// triangles or patches, and the sum of their boxes' areas in the shading's
// space (the renderer fills each where it lies, overlapping or not). None
// for other shadings, or a mesh that does not read.
struct MeshCover {
    double area = 0;
    long long patches = 0;
};
MeshCover meshCover(QPDFObjectHandle shading);

}  // namespace tressel::pdfhelper::contentcheck
