#pragma once

// A document an engine has read ahead of its seal (the Word engine's tree and
// text mapping, read while the sender confirms the seal), handed on to that
// seal so that it does not read the document again. The layers it passes
// through hold it without knowing what it is; the engine that made it knows
// its own kind and takes nothing else.
#include <memory>
#include <utility>

namespace tressel {

class PreparedDocument {
public:
    virtual ~PreparedDocument() = default;
};

// Where a prepared document waits for its seal. Copies of a request share one
// slot: the first seal takes what it holds (its ownership moves with it into
// that seal's worker, which may rewrite it), and a seal after it (a retry)
// finds the slot empty and reads the document itself. Used on the interface
// thread only.
class PreparedDocumentSlot {
public:
    explicit PreparedDocumentSlot(std::unique_ptr<PreparedDocument> document) : document_(std::move(document)) {}

    PreparedDocumentSlot(const PreparedDocumentSlot&) = delete;
    PreparedDocumentSlot& operator=(const PreparedDocumentSlot&) = delete;

    // What the slot holds, once; nothing after.
    std::unique_ptr<PreparedDocument> take() { return std::move(document_); }

    bool holdsDocument() const { return document_ != nullptr; }

private:
    std::unique_ptr<PreparedDocument> document_;
};

}  // namespace tressel
