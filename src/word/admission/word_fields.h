#pragma once

// The fields of one WordprocessingML document: pairing the field markup into
// complete fields, checking what stands inside each field's instruction and
// cached result, and checking each instruction against the few instructions
// whose cached result the carrier strip may clear and Word will recompute.
#include <QList>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace tressel {

// One complete field.
struct FieldSpan {
    bool simple = false;
    pugi::xml_node begin;     // the w:fldSimple, or the begin w:fldChar
    pugi::xml_node separate;  // the separate w:fldChar; empty for simple fields and fields without a result
    pugi::xml_node end;       // the end w:fldChar, or the w:fldSimple itself
};

struct FieldScan {
    QList<FieldSpan> fields;   // in the order in which the fields were completed
    QStringList offenders;     // in the order found
};

// Scans `document` for fields. Problems in the document become offender
// lines naming `label`; the scan never throws for them.
FieldScan parseFields(const pugi::xml_document& document,
                      const QString& label = QStringLiteral("the document"));

// The scan of parseFields fed one element at a time, so that it can share a
// walk over the document with other work: `visit` every element of the
// document in document order, then `finish` once. The document must not
// change between the first visit and the finish.
class FieldScanner {
public:
    explicit FieldScanner(const QString& label = QStringLiteral("the document"));
    ~FieldScanner();
    FieldScanner(FieldScanner&&) noexcept;
    FieldScanner& operator=(FieldScanner&&) noexcept;

    void visit(pugi::xml_node element);
    // The same, for a walk that has read the element's local name already
    // (`writtenLocal(element.name())`).
    void visit(pugi::xml_node element, std::string_view local);
    // The same, for a walk that visits every element of the document in
    // document order, knows each one's depth (how many element ancestors it
    // has) and charges the visit's step of the work meter itself.
    void visitInWalk(pugi::xml_node element, std::string_view local, std::size_t depth);
    FieldScan finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a trimmed field instruction is one of the admitted instructions
// with only admitted switches and pictures.
bool isAllowedFieldInstruction(const QString& instruction);

// The tables behind isAllowedFieldInstruction.
const QString& allowedFieldInstructionPattern();
const QString& fieldPicturePattern();
const QString& numberPictureSectionPattern();
const QStringList& allowedDateTimePictures();

}  // namespace tressel
