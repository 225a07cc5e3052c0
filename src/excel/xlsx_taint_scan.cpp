/*
 * Collects, from a workbook's worksheets, the formula cells with the references they read, and
 * marks which cells lie in the selected columns. scanWorkbook builds the sheet, field and column
 * tables, then runs one Scanner over the sheets in turn. For each sheet, scanSheet clears the
 * sheet's own state, counts cells to size its lists, sends each cell through scanCell, and then
 * works out shared-formula followers and spans, which need the whole sheet. Formula text goes
 * through parsed, which follows defined names with followName; what is learned of names and sheet
 * prefixes is kept from sheet to sheet. Most problems are gathered rather than thrown where they
 * are met, and scanWorkbook refuses the workbook with the full list before it sorts and returns
 * the result.
 */
#include "excel/xlsx_taint_scan.h"

#include "excel/xlsx_duzi_exception.h"
#include "office/office_namespaces.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace tressel::taint {

namespace {

// The text and character data inside a formula element, joined; a view
// into the worksheet when it is one piece, else kept in `store`.
std::string_view formulaText(pugi::xml_node formula, std::deque<std::string>& store) {
    // Views the document's own characters, so the result holds only while the worksheet document
    // is unchanged.
    std::string_view single;
    std::string* joined = nullptr;
    int pieces = 0;
    walkXmlNodes(formula, [&](pugi::xml_node current) {
        if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata) {
            const std::string_view value(current.value());
            if (pieces == 0) {
                single = value;
            } else {
                if (!joined) {
                    // A second piece forces a copy: "A1" followed by a CDATA "+B1" becomes
                    // "A1+B1". The store is a deque because adding at its end leaves earlier
                    // strings where they are, so views handed out for other formulas stay valid.
                    joined = &store.emplace_back(single);
                }
                joined->append(value);
            }
            ++pieces;
        }
        return true;
    });
    return joined ? std::string_view(*joined) : single;
}

// Whether the text is empty once white space is trimmed from both ends.
bool isBlankFormula(std::string_view text) {
    for (const char c : text) {
        // Bytes outside ASCII may belong to a Unicode space, so Qt decides on the decoded text.
        // Testing this first also keeps negative char values out of the range check below, which
        // takes tab to carriage return as blank. Empty text is blank.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return utf8(text).trimmed().isEmpty();
        }
        if (c != ' ' && (c < 0x09 || c > 0x0D)) {
            return false;
        }
    }
    return true;
}

// Accepts one to three upper-case letters, so "AB" passes while "ab", "A1" and "ABCD" do not. The
// length limit also bounds the table scanWorkbook sizes by column number.
bool isColumnLetters(const QString& letters) {
    if (letters.isEmpty() || letters.size() > 3) {
        return false;
    }
    for (QChar c : letters) {
        if (c < QLatin1Char('A') || c > QLatin1Char('Z')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The order of the steps matters: the count decides which lists are kept, the walk fills them, and
// the seeds come last because follower and span cells are known only then. A null `selected` means
// the sheet has no selected columns.
void Scanner::scanSheet(const XlsxSheet& sheet, const SheetSelection* selected) {
    sheet_ = &sheet;
    positions_.clear();
    positionIndex_.clear();
    positionsInOrder_ = true;
    unplain_.clear();
    masters_.clear();
    followerCount_ = 0;
    followedIndexes_.clear();
    followedIds_.clear();
    spans_.clear();
    followerMaster_.clear();
    followerSources_.clear();
    formulaOf_.clear();
    joins_.clear();
    covered_.clear();
    // scan_.formulaCells grows across sheets, so this marks where the current sheet's cells begin;
    // the seeding loop at the end starts from it.
    sheetFirstCell_ = scan_.formulaCells.size();
    // Room for the sheet's cells and formulas up front.
    size_t cells = 0;
    size_t formulas = 0;
    size_t formulaTexts = 0;  // formulas of their own: not a shared formula's followers
    forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
        for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
            if (isNamed(cell, "c")) {
                ++cells;
                // Stops at the first formula child, as scanCell does, so that the two passes agree
                // on whether the sheet holds a formula.
                for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
                    if (isNamed(child, "f")) {
                        ++formulas;
                        formulaTexts += child.first_child() ? 1 : 0;
                        break;
                    }
                }
            }
        }
    });
    // What a position holds of formulas (its formula cell, the master it
    // follows, whether a span covers it) is kept only on a sheet with any;
    // on a sheet without, the positions themselves are listed only from the
    // first cell out of order (`notePosition`).
    formulaPositions_ = formulas > 0;
    positionsListed_ = formulaPositions_;
    positionCount_ = 0;
    sheetCells_ = cells;
    if (formulaPositions_) {
        positions_.reserve(cells);
        covered_.reserve(cells);
        followerMaster_.reserve(cells);
        formulaOf_.reserve(cells);
    }
    scan_.formulaCells.reserve(scan_.formulaCells.size() + formulas);
    scan_.sources.reserve(scan_.sources.size() + formulas / 8);
    // Room for a few references per formula written out (a follower's
    // are its master's): a pool that grows is copied whole.
    scan_.refPool->reserve(scan_.refPool->size() + formulaTexts * 4);
    forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
        for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
            if (isNamed(cell, "c")) {
                scanCell(cell, selected);
            }
        }
    });
    // Waits for the end of the walk because a follower may stand before its master: scanCell
    // records a follower by its shared index alone, without looking for the master.
    expandFollowers();
    for (size_t i = 0; i < spans_.size(); ++i) {
        sweep(std::uint32_t(i));
    }
    joinSpans();
    // The seeded cells that are formula cells (their own, a follower's or a
    // span's): only those are ever asked about, and a sheet whose selected
    // columns hold millions of values keeps no key for each.
    if (selected && formulaPositions_) {
        // Those seeds get an entry each (the propagation may add fields to
        // them), in the order of the sheet's cells.
        for (size_t p = 0; p < positions_.size(); ++p) {
            // formulaOf_ runs parallel to positions_, and zero means that no formula cell belongs
            // to that position.
            if (formulaOf_[p] == 0) {
                continue;
            }
            const Recorded& at = positions_[p];
            const SheetSelection::Column* field = selected->find(at.column());
            if (field && at.row() >= field->minRow) {
                scan_.taint.add(position(at.column(), at.row()), field->field);
                // scanCell counted this cell among the column's described values; now that it has
                // an entry of its own it must leave that count. With 1000 counted cells of which 3
                // are formula cells, the column ends with 997 described and 3 entries.
                --scan_.taint.sheets[size_t(sheet_->index)][at.column()].described;
            }
        }
    }
    if (selected) {
        // Uses the same column and row test as the entries above, but gathers keys. They are
        // appended in the order of the formula cells and sorted once the last sheet is done.
        for (size_t i = sheetFirstCell_; i < scan_.formulaCells.size(); ++i) {
            const taint::FormulaCell& cell = scan_.formulaCells[i];
            const SheetSelection::Column* field = selected->find(cell.column());
            if (field && cell.row() >= field->minRow) {
                scan_.seeded.push_back(taint::keyOf(position(cell.column(), cell.row())));
            }
        }
    }
}

// Rebuilds positions_ by walking the sheet again up to the cells already counted in
// positionCount_. The room reserved is for the whole sheet, since scanCell goes on appending to
// the list afterwards.
void Scanner::listPositions() {
    // The cells recorded so far, met again in the scan's walk: each with an
    // address that reads (no two alike while the keys rose).
    positionsListed_ = true;
    positions_.reserve(sheetCells_);
    forEachRow(sheet_->document->document_element(), [&](pugi::xml_node row) {
        for (pugi::xml_node cell = row.first_child(); cell && positions_.size() < positionCount_;
             cell = cell.next_sibling()) {
            if (!isNamed(cell, "c")) {
                continue;
            }
            // These tests must match the ones scanCell applies before it counts a cell. If they
            // differed, list indexes would no longer agree with the cell numbers stored in
            // unplain_.
            const std::optional<CellPosition> split = readCellRef(std::string_view(cell.attribute("r").value()));
            if (split && split->row <= kMaxPackedRow) {
                positions_.push_back({rowKey(split->column, split->row)});
            }
        }
    });
}

// Takes one cell through address, duplicate check, position record, selection count and formula,
// in that order. A cell that cannot be used is reported and left, so the walk continues and one
// run can report several problems. Only a missing address ends the scan at once.
void Scanner::scanCell(pugi::xml_node cell, const SheetSelection* selected) {
    tally_.add();
    const pugi::xml_attribute r = cell.attribute("r");
    if (!r) {
        throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(sheet_->name)});
    }
    const std::string_view address(r.value());
    const std::optional<CellPosition> split = readCellRef(address);
    if (!split || split->row > kMaxPackedRow) {
        problems.add([&] {
            return QStringLiteral("sheet \"%1\" cell %2 has an address this build cannot read")
                .arg(quotedInput(sheet_->name), quotedInput(address));
        });
        return;
    }
    const std::int64_t column = split->column;
    const std::int64_t rowNumber = split->row;
    // Asked before positionCount_ rises, so a list rebuilt up to that count ends at the previous
    // cell and the current one is appended once, below. A result of zero or more is the number of
    // the earlier cell at the same address.
    const std::int64_t seen = notePosition(rowKey(column, rowNumber));
    if (seen >= 0) {
        problems.add([&] {
            return QStringLiteral("sheet \"%1\" has two cells at one address (%2 and %3)")
                .arg(quotedInput(sheet_->name), quotedAddress(size_t(seen)), quotedInput(address));
        });
        return;
    }
    // The address text is stored under this cell's zero-based number, which is positionCount_
    // before it is raised.
    if (!isPlainAddress(address, column, rowNumber)) {
        unplain_.emplace_back(std::uint32_t(positionCount_), r.value());
    }
    ++positionCount_;
    lastKey_ = rowKey(column, rowNumber);
    if (positionsListed_) {
        positions_.push_back({lastKey_});
    }
    // These three lists must grow in step with positions_, one slot per accepted cell. The code
    // below relies on it when it uses back() and positions_.size() - 1 for the current cell.
    if (formulaPositions_) {
        covered_.push_back(0);
        followerMaster_.push_back(0);
        formulaOf_.push_back(0);
    }

    pugi::xml_node formula;
    for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
        if (isNamed(child, "f")) {
            formula = child;
            break;
        }
    }
    if (selected) {
        if (const SheetSelection::Column* field = selected->find(column)) {
            // With a first row of 2 for column C, cells from C2 down count as values of the field,
            // while a formula in C1 becomes a label candidate. A plain value in C1 is neither.
            if (rowNumber >= field->minRow) {
                // The column's values hold its field by rule: counted, not
                // kept (its formula cells get an entry once the sheet's
                // spans are known, below in scanSheet).
                ++scan_.taint.sheets[size_t(sheet_->index)][column].described;
            } else if (formula) {
                scan_.labelCandidates.push_back({sheet_->index, sheet_->name, utf8(address), column, rowNumber});
            }
        }
    }
    if (!formula) {
        return;
    }
    // Without this the per-position lists would be empty, and back() and size() - 1 below would
    // have no slot to refer to.
    if (!formulaPositions_) [[unlikely]] {
        throw std::logic_error("a formula the sheet's count of formulas did not meet");
    }
    const pugi::xml_attribute typeAttribute = formula.attribute("t");
    // A formula element without a type attribute is an ordinary formula.
    const std::string_view type = typeAttribute ? std::string_view(typeAttribute.value()) : "normal";
    const std::string_view text = formulaText(formula, texts_.formulas);
    if (type == "dataTable") {
        problems.add([&] {
            return at(address) + QStringLiteral(
                                     " holds a data table formula, whose inputs cannot be resolved "
                                     "(remove the What-If data table and re-save)");
        });
        return;
    }
    if (type == "shared") {
        const pugi::xml_attribute si = formula.attribute("si");
        if (!si) {
            problems.add([&] { return at(address) + QStringLiteral(" is a shared formula with no si index"); });
            return;
        }
        const std::string_view index(si.value());
        // A shared formula without text is a follower, which takes its expression from the master
        // with the same index; one with text is itself a master.
        if (isBlankFormula(text)) {
            // Indexes are numbered by first meeting: followers with si 7, 3, 7 get ids 0, 1, 0.
            // The added flag keeps followedIndexes_ in step, so an id is also the place of its
            // index in that list.
            const auto [followed, added] =
                followedIds_.try_emplace(index, std::uint32_t(followedIndexes_.size()));
            if (added) {
                followedIndexes_.push_back(index);
            }
            // The flag marks the low part as an id still to be matched with a master, and keeps id
            // 0 apart from the plain zero of a cell that follows nothing.
            followerMaster_.back() = kWaitingFollower | followed->second;
            ++followerCount_;
            return;
        }
        // The first master of an index stays in force; a later one is reported and its text is not
        // parsed.
        if (masters_.count(index)) {
            problems.add([&] {
                return at(address) + QStringLiteral(" is a second master expression for shared formula si=\"%1\"")
                                         .arg(quotedInput(index));
            });
            return;
        }
        if (!parsed(address, text)) {
            return;
        }
        SpanSource& source = masters_[index];
        // The lookup has already created the entry, so the size includes it: the first master on a
        // sheet gets number 0, the next 1.
        source = {std::uint32_t(masters_.size() - 1), address, column, rowNumber, text, refs_};
        registerCell(std::uint32_t(positions_.size() - 1), column, rowNumber, text, refs_);
        if (const pugi::xml_attribute range = formula.attribute("ref")) {
            spans_.push_back({source, std::string_view(range.value()), true, index, 1});
        }
        return;
    }
    // An array formula's text stands in one cell, and its ref attribute gives the range the result
    // fills. The cell is registered either way; a span is added only when that range is present.
    if (type == "normal" || type == "array") {
        if (!parsed(address, text)) {
            return;
        }
        registerCell(std::uint32_t(positions_.size() - 1), column, rowNumber, text, refs_);
        if (type == "array") {
            if (const pugi::xml_attribute range = formula.attribute("ref")) {
                spans_.push_back(
                    {{0, address, column, rowNumber, text, refs_}, std::string_view(range.value()), false, {}, 1});
            }
        }
        return;
    }
    problems.add([&] {
        return at(address) + QStringLiteral(" holds a formula of unsupported type t=\"%1\"").arg(quotedInput(type));
    });
}

// Gives each distinct prefix one number, equal to its place in texts_.prefixes: the first new
// prefix gets 0, the next 1, and a repeat gets its earlier number. The map key views the copy in
// prefixBytes rather than the caller's text, so that stored copy must stay in place.
std::int32_t Scanner::prefixId(std::string_view prefix) {
    const auto found = texts_.prefixIds.find(prefix);
    if (found != texts_.prefixIds.end()) {
        return found->second;
    }
    const std::int32_t id = std::int32_t(texts_.prefixes.size());
    const std::string& bytes = texts_.prefixBytes.emplace_back(prefix);
    texts_.prefixes.push_back(utf8(bytes));
    texts_.prefixIds.emplace(std::string_view(bytes), id);
    return id;
}

// Puts the references of a formula into refs_, including the cells reached through defined names,
// or reports a problem and returns false. On failure refs_ still holds an earlier formula's
// references, so callers must leave the cell without using it.
bool Scanner::parsed(std::string_view address, std::string_view text) {
    packed_.clear();
    nameProblem_.clear();
    chainTooLong_ = false;
    FormulaNames names;
    names.onName = [this](std::string_view identifier) {
        // Names used in a cell resolve from the cell's own sheet, starting at depth 0.
        return followName(identifier, sheet_->index, packed_, 0);
    };
    if (!scanFormulaRefs(text, packed_, [this](std::string_view prefix) { return prefixId(prefix); }, &names)) {
        problems.add([&] {
            const QString formula = utf8(text);
            // A message left by followName says more than a failed parse, so it comes first.
            // Otherwise the text is parsed again with parseFormulaRefs, since the quick scan
            // returns only yes or no and gives no reasons.
            if (!nameProblem_.isEmpty()) {
                return at(address) + QStringLiteral(" holds a formula (=%1) that uses %2")
                                         .arg(quotedInput(formula), nameProblem_);
            }
            const FormulaParseResult result = parseFormulaRefs(formula);
            return at(address) +
                   QStringLiteral(" holds a formula whose dependencies cannot be determined (=%1): %2")
                       .arg(quotedInput(formula), quotedInput(result.problems.join(QStringLiteral("; "))));
        });
        return false;
    }
    tally_.add(packed_.size());
    refs_.assign(packed_.begin(), packed_.end());
    return true;
}

namespace {

// Folds ASCII letters only, so "TaxRate" becomes "taxrate" and the bytes of other UTF-8 characters
// pass through. The table of names and the lookups in it must both use this fold.
std::string foldedName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return folded;
}

// Whether a name's reference stands for fixed cells of a named sheet: the
// same cells wherever the name is used.
bool isFixedSheetRef(const PackedRef& ref) {
    // Data!$D$2 passes. Data!$D2 fails because its row moves with the cell that uses it, and $D$2
    // fails because it names no sheet.
    const auto has = [&](std::uint16_t flag) { return (ref.flags & flag) != 0; };
    // A whole-row reference has no column that could move, so only its rows are tested. In the
    // same way a reference without rows, such as Data!$D:$D, passes the row test.
    const bool columnsFixed =
        has(PackedRef::kWholeRow) ||
        (has(PackedRef::kColAbsolute) && (!has(PackedRef::kHasEndCol) || has(PackedRef::kEndColAbsolute)));
    const bool rowsFixed = (!has(PackedRef::kHasRow) || has(PackedRef::kRowAbsolute)) &&
                           (!has(PackedRef::kHasEndRow) || has(PackedRef::kEndRowAbsolute));
    return ref.sheet >= 0 && columnsFixed && rowsFixed;
}

}  // namespace

// Keeps a pointer to the list, which must outlive the scanner's use of it. followedNames_ has one
// slot per name under the same index, and a folded name keeps a list because a workbook name and
// sheet-scoped names can share a spelling.
void Scanner::setDefinedNames(const std::vector<XlsxDefinedName>& names) {
    definedNames_ = &names;
    followedNames_.assign(names.size(), {});
    namesByFolded_.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        namesByFolded_[foldedName(names[i].name)].push_back(std::uint32_t(i));
    }
}

// Appends the cells a name stands for to `refs`, or returns false with the reason in nameProblem_.
// With Tax defined as Rate and Rate as Data!$D$2, a formula using Tax enters here at depth 0;
// scanning "Rate" enters again at depth 1, which adds Data!$D$2 to Tax's own list, and that list
// is then added to the formula's. The outcome is kept per name, so later uses copy it without
// reading the definition again.
bool Scanner::followName(std::string_view identifier, int scope, std::vector<taint::Ref>& refs, int depth) {
    const QString shown = quotedInput(identifier);
    // The name scoped to the sheet, else the workbook's.
    std::int64_t entry = -1;
    if (const auto found = namesByFolded_.find(foldedName(identifier)); found != namesByFolded_.end()) {
        for (const std::uint32_t candidate : found->second) {
            const int candidateScope = (*definedNames_)[candidate].localSheet;
            // A name scoped to this sheet wins and ends the search, while a workbook name is only
            // held in case none follows. A scope of -1 must not match here; it takes the workbook
            // branch. Names scoped to other sheets match neither test.
            if (candidateScope == scope && scope >= 0) {
                entry = candidate;
                break;
            }
            if (candidateScope == -1 && entry < 0) {
                entry = candidate;
            }
        }
    }
    if (entry < 0) {
        nameProblem_ = QStringLiteral("the name \"%1\", which this workbook does not define (names made by LET or "
                                      "LAMBDA are not followed either): write the cells it stands for in its place, "
                                      "or seal the whole file")
                           .arg(shown);
        return false;
    }
    const XlsxDefinedName& name = (*definedNames_)[size_t(entry)];
    // This reference is used again after the recursive calls below, so followedNames_ must not be
    // resized while names are being followed.
    FollowedName& followed = followedNames_[size_t(entry)];
    switch (followed.state) {
    case FollowedName::State::followed:
        tally_.add(followed.refs.size());
        refs.insert(refs.end(), followed.refs.begin(), followed.refs.end());
        return true;
    case FollowedName::State::refused:
        nameProblem_ = followed.problem;
        return false;
    // The name is still being read further up the call stack. If X is defined as Y and Y as X,
    // following X reads Y, which asks for X again and lands here; both then end as refused with
    // this message.
    case FollowedName::State::reading:
        nameProblem_ = QStringLiteral("the name \"%1\", which stands for itself through other names: correct its "
                                      "definition (Formulas > Name Manager)")
                           .arg(shown);
        return false;
    case FollowedName::State::unread:
        break;
    }
    // Tested after the stored states, so a name that has already been followed or refused gives
    // its answer at whatever depth it is met.
    if (depth >= kMaxNameChain) {
        nameProblem_ = QStringLiteral("the name \"%1\", which reaches its cells through more than %2 other names: "
                                      "define it by the cells it stands for (Formulas > Name Manager)")
                           .arg(shown)
                           .arg(kMaxNameChain);
        chainTooLong_ = true;
        return false;
    }
    // Must be set before the definition is scanned, or a name that leads back to itself would
    // recurse until the depth limit instead of being recognised.
    followed.state = FollowedName::State::reading;
    std::vector<taint::Ref> own;
    FormulaNames inner;
    // Names inside a definition resolve from that definition's own scope, not from the sheet of
    // the cell using it. That makes the result the same for every user, so it can be stored.
    const int innerScope = name.localSheet >= 0 ? name.localSheet : -1;
    inner.onName = [&](std::string_view used) { return followName(used, innerScope, own, depth + 1); };
    // Cleared so that a message found after the scan comes from this definition's own chain and
    // not from an earlier formula or name.
    nameProblem_.clear();
    chainTooLong_ = false;
    const bool clean =
        scanFormulaRefs(name.text, own, [this](std::string_view prefix) { return prefixId(prefix); }, &inner);
    // Its text is read again at each start a too long chain leaves it unread
    // for: charged by its bytes each time.
    tally_.add(WorkMeter::Steps(own.size() + 1 + name.text.size() / size_t(xlsx_work::kBytesPerStep)));
    // all_of is true for an empty list, so a definition that scans clean with no reference and no
    // function call is followed and adds nothing.
    if (clean && !inner.callsFunction && std::all_of(own.begin(), own.end(), isFixedSheetRef)) {
        followed.state = FollowedName::State::followed;
        followed.refs = std::move(own);
        refs.insert(refs.end(), followed.refs.begin(), followed.refs.end());
        return true;
    }
    if (!clean && !nameProblem_.isEmpty()) {
        // A name it goes through cannot be followed: that one is named. A
        // chain too long from here may be short enough from another start.
        followed.state = chainTooLong_ ? FollowedName::State::unread : FollowedName::State::refused;
        followed.problem = nameProblem_;
        return false;
    }
    const QString definition = quotedInput(name.text);
    // Reaching this with a clean scan and no function call means that the fixed-reference test
    // failed; everything else is something other than plain references.
    if (clean && !inner.callsFunction) {
        nameProblem_ = QStringLiteral("the name \"%1\" (=%2), whose cells move with the cell that uses it or do not "
                                      "name their sheet: make its references fixed, with their sheet "
                                      "(e.g. Data!$D$2), in Formulas > Name Manager, or seal the whole file")
                           .arg(shown, definition);
    } else {
        nameProblem_ = QStringLiteral("the name \"%1\" (=%2), which is not a reference to cells of this workbook "
                                      "(a function, an external reference or a computed range): write the cells "
                                      "it stands for in its place, or seal the whole file")
                           .arg(shown, definition);
    }
    followed.state = FollowedName::State::refused;
    followed.problem = nameProblem_;
    return false;
}

// Copies the bounds a reference has into the compact form; a missing bound leaves the field at its
// default.
ResolvedRef resolvedRef(const PackedRef& ref, std::uint32_t target, std::vector<Extent>* aside) {
    ResolvedRef r;
    r.target = target;
    const RefExtent columns = ref.columns();
    if (columns.low) {
        r.columnLow = std::uint16_t(*columns.low);
    }
    if (columns.high) {
        r.columnHigh = std::uint16_t(*columns.high);
    }
    const RefExtent rows = ref.rows();
    if (!rowsFitResolved(ref)) {
        // Without a list to keep them aside (never so), the rows stay open:
        // the reference reads more, never less.
        if (aside) {
            // With kAside in rowLow, rowHigh is no row but an index into the list: the third
            // extent set aside is stored with rowHigh 2. The index is taken before the push, and
            // readers must test rowLow first.
            r.rowLow = ResolvedRef::kAside;
            r.rowHigh = std::int32_t(aside->size());
            aside->push_back(Extent(rows));
        }
        return r;
    }
    if (rows.low) {
        r.rowLow = std::int32_t(*rows.low);
    }
    if (rows.high) {
        r.rowHigh = std::int32_t(*rows.high);
    }
    return r;
}

bool rowsFitResolved(const PackedRef& ref) {
    const RefExtent rows = ref.rows();
    const auto fits = [](const std::optional<std::int64_t>& row) {
        // The comparison is strict because kOpenHigh itself marks an open end; a row with that
        // value would read as unbounded. A missing bound always fits.
        return !row || (*row >= 0 && *row < ResolvedRef::kOpenHigh);
    };
    return fits(rows.low) && fits(rows.high);
}

// Resolves a sheet name, without regard to case, to a number in scan_.targets. Selection entries
// "Data" and "data" both match, so a target can list several, and its sheet is -1 when no
// worksheet has the name.
std::uint32_t Scanner::target(const QString& name) {
    taint::NameTarget t;
    const QString folded = name.toLower();
    for (size_t s = 0; s < foldedSelection_.size(); ++s) {
        if (foldedSelection_[s] == folded) {
            t.selectionSheets.push_back(int(s));
        }
    }
    t.sheet = scan_.sheetIndexByName.value(folded, -1);
    // The key is copied from t, which leaves t whole for the move below. The id is the list's size
    // before the push, so ids and places in scan_.targets agree.
    const auto [at, added] = targetIds_.emplace(t, std::uint32_t(scan_.targets.size()));
    if (added) {
        scan_.targets.push_back(std::move(t));
    }
    return at->second;
}

// Two worksheets whose names differ only in case are reported, and the first keeps the name. The
// scan still runs, so that formula problems appear in the same refusal.
Scan scanWorkbook(const XlsxWorkbook& workbook, const XlsxSelection& selection, const XlsxColumnRowRule& rowRule) {
    Scan scan;
    QStringList problems;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        scan.sheetNames.push_back(sheet.name);
        const QString folded = sheet.name.toLower();
        const auto first = scan.sheetIndexByName.constFind(folded);
        if (first != scan.sheetIndexByName.cend()) {
            problems.append(QStringLiteral("this workbook has two worksheets named \"%1\" and \"%2\", which name the "
                                           "same sheet to Excel")
                                .arg(quotedInput(scan.sheetNames[size_t(*first)]), quotedInput(sheet.name)));
        } else {
            scan.sheetIndexByName.insert(folded, sheet.index);
        }
    }
    // scanCell writes to these slots by sheet index, so they must exist before the first sheet is
    // scanned.
    scan.taint.sheets.resize(workbook.sheets().size());

    // Field ids, and the selected columns of each sheet (the first field
    // named for a column claims it).
    QHash<QString, int> fieldIds;
    QHash<QString, SheetSelection> selectedBySheet;
    for (const XlsxSelectedSheet& selected : selection) {
        std::vector<Scan::SelectedColumn> columns;
        SheetSelection& sheetColumns = selectedBySheet[selected.sheet];
        for (const auto& [letters, field] : selected.columns) {
            // Columns that share a field name share one id: if B and D are both "salary", the name
            // is stored once.
            int id = fieldIds.value(field, -1);
            if (id < 0) {
                id = int(scan.fieldNames.size());
                fieldIds.insert(field, id);
                scan.fieldNames.push_back(field);
            }
            // Added before the letters are checked, so scan.selection keeps each column as it was
            // given, even one that can match no cell.
            columns.push_back({FormulaRef::colNumber(letters), letters, id});
            // Only letters a cell address can spell ever meet a cell.
            if (!isColumnLetters(letters)) {
                continue;
            }
            const std::int64_t number = FormulaRef::colNumber(letters);
            // The table is indexed directly by column number, with -1 for columns not selected.
            // Number 5 grows an empty table to 6 slots, and slot 5 then holds the column's place
            // in sheetColumns.columns.
            if (std::int64_t(sheetColumns.byNumber.size()) <= number) {
                sheetColumns.byNumber.resize(size_t(number) + 1, -1);
            }
            if (sheetColumns.byNumber[size_t(number)] < 0) {
                sheetColumns.byNumber[size_t(number)] = std::int32_t(sheetColumns.columns.size());
                sheetColumns.columns.push_back({id, rowRule.minRow(selected.sheet, letters)});
            }
        }
        scan.selection.emplace_back(selected.sheet, std::move(columns));
    }
    // Column reasons, one per selected column of each selection sheet.
    std::uint32_t reasons = 0;
    for (const auto& selected : scan.selection) {
        // Running totals: selections of 3, 2 and 4 columns start at 0, 3 and 5, so a column's
        // reason number is its sheet's start plus its place there.
        scan.firstReason.push_back(reasons);
        reasons += std::uint32_t(selected.second.size());
    }

    std::int64_t worksheetBytes = 0;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const QByteArray* entry = workbook.entry(sheet.path);
        // Takes the larger of the parsed source and the stored entry; a sheet without an entry
        // counts by its source alone.
        worksheetBytes += std::max<std::int64_t>(sheet.source.size(), entry ? entry->size() : 0);
    }
    // One scanner serves all the sheets, so a defined name followed for one sheet is not read
    // again for the next.
    Scanner scanner(scan, worksheetBytes, spanCaps());
    scanner.setDefinedNames(workbook.definedNames());
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const auto selected = selectedBySheet.constFind(sheet.name);
        scanner.scanSheet(sheet, selected == selectedBySheet.cend() ? nullptr : &*selected);
    }
    scanner.problems.appendTo(problems);
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::formulasUncheckable, problems);
    }
    // Sorting has to wait until the last sheet is done, because scanSheet finds a sheet's formula
    // cells by the place where they were appended.
    std::sort(scan.formulaCells.begin(), scan.formulaCells.end(),
              [](const FormulaCell& a, const FormulaCell& b) { return a.order() < b.order(); });
    std::sort(scan.writtenAddresses.begin(), scan.writtenAddresses.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(scan.seeded.begin(), scan.seeded.end());
    return scan;
}

}  // namespace tressel::taint
