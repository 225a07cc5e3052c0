#include "word/admission/word_carrier_strip.h"

#include "word/admission/word_carrier_strip_internal.h"

namespace tressel {

namespace carrier_strip {

using namespace wordxml;

void Strip::stripSettings() {
    for (auto& [name, doc] : settings_) {
        int vars = 0;
        forEachElement(*doc, [&](pugi::xml_node e) {
            if (isWord(e, {"docVars"})) {
                for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
                    vars += isWord(c, {"docVar"}) ? 1 : 0;
                }
            }
        });
        docVars_ += vars;
        removeElements(*doc, [](pugi::xml_node e) { return isWord(e, {"docVars"}); });
        std::optional<QString> templateId;
        const int templates = removeElements(*doc, [&](pugi::xml_node e) {
            if (!isWord(e, {"attachedTemplate"})) {
                return false;
            }
            if (!templateId) {
                if (const pugi::xml_attribute id = attributeIn(e, ns::r, "id", false)) {
                    templateId = QString::fromUtf8(id.value());
                }
            }
            return true;
        });
        const int rsids = removeElements(*doc, [](pugi::xml_node e) { return isWord(e, {"rsids"}); });
        templateRemoved_ = templateRemoved_ || templates > 0;
        rsidsRemoved_ = rsidsRemoved_ || rsids > 0;
        if (vars > 0 || templates > 0 || rsids > 0) {
            report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
        }
        if (templateId) {
            if (const auto rels = relsPathFor(name)) {
                templateIdForRels_.insert(*rels, *templateId);
            }
        }
    }
}

void Strip::stripExtendedProperties() {
    const QString name = QStringLiteral("docProps/app.xml");
    if (!present(name)) {
        return;
    }
    const XmlDocument doc = parsePart(name);
    const int removed = removeElements(*doc, [](pugi::xml_node e) {
        return isElement(e, kExtendedPropertiesNs, "TitlesOfParts") ||
               isElement(e, kExtendedPropertiesNs, "HeadingPairs") || isElement(e, kExtendedPropertiesNs, "HLinks");
    });
    if (removed > 0) {
        propertyCachesRemoved_ = true;
        report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
    }
}

void Strip::findDataBearingStores() {
    DistinctList distinct(report_.excludedParts);
    for (const QString& name : names_) {
        bool store = true;
        if (name == QLatin1String("docProps/custom.xml")) {
            customProperties_ = true;
        } else if (name.startsWith(QLatin1String("customXml/"))) {
            customXmlItems_ += matches(R"(customXml/item[0-9]*\.xml)", name) ? 1 : 0;
        } else if (name == QLatin1String("docMetadata/LabelInfo.xml")) {
            sensitivityLabel_ = true;
        } else if (name.startsWith(QLatin1String("word/glossary/"))) {
            glossary_ = true;
        } else if (matches(R"(docProps/thumbnail\.[^/]+)", name)) {
            thumbnail_ = true;
        } else if (!name.startsWith(QLatin1String("[trash]/")) &&
                   name != QLatin1String("word/customizations.xml")) {
            store = false;
        }
        if (store) {
            distinct.add(name);
        }
    }
}

void Strip::rewriteRels() {
    const QString attachedTemplate = kRelTypeBase + QStringLiteral("attachedTemplate");
    const QSet<QString> excluded(report_.excludedParts.begin(), report_.excludedParts.end());
    for (const QString& name : names_) {
        if (!name.endsWith(QLatin1String(".rels")) || excluded.contains(name)) {
            continue;
        }
        XmlDocument parsedHere;
        pugi::xml_document* doc = nullptr;
        if (name == kDocumentRels && documentRels_) {
            doc = documentRels_.get();
        } else if (const auto it = settingsRels_.find(name); it != settingsRels_.end() && it->second) {
            doc = it->second.get();
        } else {
            parsedHere = parsePart(name);
            doc = parsedHere.get();
        }
        const QString base = relsBaseFor(name);
        const std::optional<QString> templateId =
            templateIdForRels_.contains(name) ? std::optional<QString>(templateIdForRels_.value(name)) : std::nullopt;
        std::vector<pugi::xml_node> dropped;
        for (const Relationship& r : relationshipsOf(doc)) {
            bool drop = (templateId && r.id == templateId) || r.type == attachedTemplate;
            if (!drop) {
                const auto target = internalTarget(r, base);
                drop = target && report_.excludedParts.contains(*target);
            }
            if (drop) {
                dropped.push_back(r.element);
            }
        }
        removeAll(dropped);
        if (!dropped.empty()) {
            report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
        }
    }
}

void Strip::rewriteContentTypes() {
    if (report_.excludedParts.isEmpty() || !contentTypes_) {
        return;
    }
    const int removed = removeElements(*contentTypes_, [&](pugi::xml_node e) {
        if (!isElement(e, kContentTypesNs, "Override")) {
            return false;
        }
        QString partName = plainAttribute(e, "PartName").value_or(QString());
        if (partName.startsWith(QLatin1Char('/'))) {
            partName.remove(0, 1);
        }
        return report_.excludedParts.contains(partName);
    });
    if (removed > 0) {
        report_.rewrittenParts.insert(kContentTypes, serializeXmlPart(*contentTypes_));
    }
}

QStringList Strip::disclosureLines() const {
    QStringList lines;
    auto counted = [&](int n, const char* text) {
        if (n > 0) {
            lines.append(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(text)).arg(n));
        }
    };
    auto flagged = [&](bool on, const char* text) {
        if (on) {
            lines.append(QString::fromUtf8(text));
        }
    };
    counted(insertions_, "tracked insertion accepted");
    counted(deletions_, "tracked deletion removed");
    counted(formatting_, "formatting revision records removed");
    counted(comments_, "comments removed");
    counted(captions_, "table captions and descriptions removed");
    counted(fieldsCleared_, "cached field results removed");
    flagged(rsidsRemoved_, "revision identifiers removed");
    counted(static_cast<int>(anchors_.size()), "stale redaction anchors removed");
    counted(docVars_, "document variables removed");
    flagged(templateRemoved_, "attached template reference removed");
    flagged(propertyCachesRemoved_, "document property heading and hyperlink caches removed");
    flagged(customProperties_, "custom document properties removed");
    counted(customXmlItems_, "custom XML data stores removed");
    flagged(sensitivityLabel_, "sensitivity label metadata removed");
    flagged(glossary_, "glossary building blocks removed");
    flagged(thumbnail_, "document thumbnail removed");
    return lines;
}

void Strip::gatherAndRefuse() {
    // Everything is gathered and checked; nothing changes yet.
    documentRels_ = parsePart(kDocumentRels);
    refuseIllegalDocumentRelationshipTargets();
    contentTypes_ = parsePart(kContentTypes);
    findSettingsParts();
    findStories();
    for (const auto& [name, doc] : stories_) {
        requireRootElement(name, *doc);
        surveys_.emplace(doc, PartSurvey(*doc, name, doc != &main_ || mainFacts_.mayHoldRevisionIds));
    }
    for (const auto& [name, doc] : settings_) {
        requireRootElement(name, *doc);
    }
    QStringList refusals;
    for (const auto& [name, doc] : stories_) {
        scanMovesAndRowRevisions(*doc, refusals);
    }
    findStaleAnchors(refusals);
    if (!refusals.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, refusals);
    }
}

// The field scan of each story that holds field markup, taken before any
// change; the parts whose scan found offenders are reported.
std::unordered_map<const pugi::xml_document*, FieldScan> Strip::scanFields() {
    std::unordered_map<const pugi::xml_document*, FieldScan> fieldScans;
    for (const auto& [name, doc] : stories_) {
        if (!surveyOf(*doc).hasAny(kFieldElements)) {
            continue;  // no field markup: nothing to scan or clear
        }
        const FieldScan& scan = fieldScans[doc] = surveys_.at(doc).takeFieldScan();
        if (!scan.offenders.isEmpty()) {
            report_.preStripFieldParts.append(name);
            report_.preStripFieldOffenders.insert(name, scan.offenders);
        }
    }
    return fieldScans;
}

// Strips one story: tracked changes, comment anchors, proofing marks,
// captions, revision identifiers and cached field results (its field scan
// `scan` taken before, when it holds field markup); `watch` sees each
// element before it goes. Whether the story changed.
bool Strip::stripStory(const QString& name, pugi::xml_document* doc, const FieldScan* scan, bool anchorsLeaveFieldScan,
                       const BeforeRemoving& watch) {
    const PartSurvey& survey = surveyOf(*doc);
    // Each pass removes (or unwraps) the WordprocessingML elements of the
    // given local names, skipped when the part holds none of them.
    auto removeNamed = [&](std::initializer_list<std::string_view> locals) {
        if (!survey.hasAny(locals)) {
            return 0;
        }
        return removeElements(*doc, [&](pugi::xml_node e) { return isWord(e, locals); }, watch);
    };
    const int deletions = removeNamed({"del"});
    const int insertions =
        survey.hasAny({"ins"}) ? unwrapAll(*doc, [](pugi::xml_node e) { return isWord(e, {"ins"}); }) : 0;
    const int formatting = removeNamed({"rPrChange", "pPrChange", "tblPrChange", "tblPrExChange", "trPrChange",
                                        "tcPrChange", "sectPrChange", "tblGridChange", "numberingChange"});
    const int commentAnchors =
        removeNamed({"commentRangeStart", "commentRangeEnd", "commentReference", "annotationRef"});
    const int proofing = removeNamed({"proofErr", "lastRenderedPageBreak"});
    const int captions = removeNamed({"tblCaption", "tblDescription"});
    std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> revisionIds;
    if (survey.hasRsidAttribute()) {
        forEachElement(*doc, [&](pugi::xml_node e) {
            for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
                if (writtenLocal(a.name()).substr(0, 4) == "rsid" && attributeNamespace(e, a, true) == ns::w) {
                    revisionIds.emplace_back(e, a);
                }
            }
        });
    }
    for (auto& [element, attribute] : revisionIds) {
        element.remove_attribute(attribute);
    }
    const bool rsidWent = !revisionIds.empty();
    const bool hadOffenders = report_.preStripFieldParts.contains(name);
    FieldCacheResult fields;
    if (scan) {
        // Nothing above took an element away but empty anchors: the scan
        // taken before still describes the part (the revision identifiers
        // are not read by it).
        const bool unchanged = deletions + insertions + formatting + commentAnchors + proofing + captions == 0 &&
                               (doc != &main_ || anchorsLeaveFieldScan);
        fields = unchanged ? clearFieldCaches(*doc, *scan, hadOffenders, watch)
                           : clearFieldCaches(*doc, name, hadOffenders, watch);
        if (doc == &main_) {
            // Clearing a clean scan's cached results leaves every field
            // markup element, attribute read by the scan and instruction
            // in place: it takes away only what lies in those results
            // (runs, and what the runs of a separator and an end hold
            // between the two), where a clean scan met no field markup
            // and no story.
            report_.mainFieldScanClean = unchanged && scan->offenders.isEmpty();
        }
    } else if (doc == &main_) {
        report_.mainFieldScanClean = true;  // no field markup, and the strip adds none
    }

    if (deletions > 0 || insertions > 0) {
        report_.trackedChangeParts.append(name);
    }
    const bool changed = deletions + insertions + formatting + commentAnchors + proofing + captions > 0 ||
                         rsidWent || fields.changes > 0;
    deletions_ += deletions;
    insertions_ += insertions;
    formatting_ += formatting;
    captions_ += captions;
    fieldsCleared_ += fields.cleared;
    rsidsRemoved_ = rsidsRemoved_ || rsidWent;
    if (name == kDocumentPart) {
        report_.bodyFieldResults = fields.drewText;
    }
    return changed;
}

std::map<QString, QByteArray> Strip::writeStories(
    const QStringList& changedStories,
    const std::unordered_map<const pugi::xml_document*, BookmarksLeft>& bookmarksLeft) {
    // A changed story is written now (but the main document, for a reader
    // that writes it only when asked); an unchanged one has the bookmarks of
    // its survey, a changed one those its passes left.
    std::map<QString, QByteArray> writtenStories;
    const bool fromTree = TestingOverride<bool, StripBookmarksFromTreeTag>::current(false);
    for (const auto& [name, doc] : stories_) {
        if (!changedStories.contains(name)) {
            requireBookmarksPaired(name, surveyOf(*doc).bookmarks());
            continue;
        }
        Bookmarks fromWalk;
        const auto note = [&](pugi::xml_node e) { fromWalk.note(e); };
        if (doc == &main_ && writes_ == StripWrites::AllButMainDocument) {
            if (fromTree) {
                forEachXmlElement(doc->document_element(), note);  // as the writer would, charging nothing
            }
            report_.unwrittenMainDocument = UnwrittenMainDocument{mainFacts_.mayHoldInertNodes};
        } else {
            // A long story is written in pieces side by side (the same bytes
            // as one writer's).
            writtenStories[name] = fromTree ? serializeXmlPart(*doc, note) : writeStrippedStory(*doc);
        }
        requireBookmarksPaired(name, fromTree ? fromWalk : bookmarksLeft.at(doc).left());
    }
    return writtenStories;
}

StripReport Strip::run() {
    gatherAndRefuse();

    // Measured before anything changes.
    const int anchoredComments = countAnchoredComments();
    std::unordered_map<const pugi::xml_document*, FieldScan> fieldScans = scanFields();
    report_.bodyOpaqueTextRuns = countOpaqueTextRuns();
    findCommentParts();
    report_.excludedParts = commentParts_;

    // The story parts stripped.
    std::vector<pugi::xml_node> anchorElements;
    for (const StaleAnchor& anchor : anchors_) {
        anchorElements.push_back(anchor.start);
        anchorElements.push_back(anchor.end);
    }
    // Taking away a bookmark element that holds nothing leaves the main
    // document's field scan as it was: a bookmark is neither field markup
    // nor a story, it holds no instruction text, and every other element
    // keeps its ancestors. Only where the scan found offenders could it
    // read differently (inside a field's instruction or result a bookmark is
    // itself an offence, and offender lines name element paths), and there
    // nothing is cleared either way. An anchor holding markup of its own
    // takes that markup with it, and the part is scanned again.
    const bool anchorsLeaveFieldScan = std::all_of(anchorElements.begin(), anchorElements.end(),
                                                   [](pugi::xml_node e) { return !e.first_child(); });
    // What each story's bookmarks will be once it is stripped.
    std::unordered_map<const pugi::xml_document*, BookmarksLeft> bookmarksLeft;
    for (const auto& [name, doc] : stories_) {
        bookmarksLeft.emplace(doc, BookmarksLeft(surveyOf(*doc).bookmarks()));
    }
    removeAll(anchorElements, bookmarksLeft.at(&main_).watch());
    QStringList changedStories;
    for (const auto& [name, doc] : stories_) {
        const auto scan = fieldScans.find(doc);
        if (stripStory(name, doc, scan == fieldScans.end() ? nullptr : &scan->second, anchorsLeaveFieldScan,
                       bookmarksLeft.at(doc).watch())) {
            changedStories.append(name);
        }
    }
    comments_ = countComments(anchoredComments);
    if (!anchors_.empty()) {
        addOnce(changedStories, kDocumentPart);
    }
    const std::map<QString, QByteArray> writtenStories = writeStories(changedStories, bookmarksLeft);

    // Then the settings, properties, relationships and content types.
    stripSettings();
    stripExtendedProperties();
    for (const auto& [name, doc] : stories_) {
        if (const auto written = writtenStories.find(name); written != writtenStories.end()) {
            report_.rewrittenParts.insert(name, written->second);
        }
    }
    findDataBearingStores();
    rewriteRels();
    rewriteContentTypes();
    report_.strippedCarriers = disclosureLines();
    return std::move(report_);
}

}  // namespace carrier_strip

using namespace carrier_strip;

// Whether a tree read from `bytes` may hold a comment, a processing
// instruction or a document type declaration. In UTF-8 each of them is
// written from a "<!" or a "<?"; a leading XML declaration is no such node.
// A part in UTF-16 is not looked into. Nothing the strip does adds a node, so
// a tree whose bytes hold none of these holds none of those nodes.
bool mayHoldInertNodes(const QByteArray& bytes) {
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();
    const char* start = begin;
    if (bytes.size() >= 2) {
        const auto first = static_cast<unsigned char>(bytes[0]);
        const auto second = static_cast<unsigned char>(bytes[1]);
        if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) {
            return true;
        }
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        start += 3;
    }
    if (end - start > 6 && std::memcmp(start, "<?xml", 5) == 0 &&
        (start[5] == ' ' || start[5] == '\t' || start[5] == '\r' || start[5] == '\n')) {
        start += 5;
    }
    for (const char mark : {'!', '?'}) {
        for (const char* p = start; p < end;) {
            const auto* hit = static_cast<const char*>(std::memchr(p, mark, size_t(end - p)));
            if (!hit) {
                break;
            }
            if (hit > begin && hit[-1] == '<') {
                return true;
            }
            p = hit + 1;
        }
    }
    return false;
}

MainDocumentByteFacts mainDocumentByteFacts(const QByteArray& bytes) {
    // A name is written as it is (no reference stands for a character of
    // one), so an attribute named "w:rsidR" puts "rsid" in UTF-8 bytes.
    const bool utf16 = bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
    const bool rsid = utf16 || memmem(bytes.constData(), size_t(bytes.size()), "rsid", 4) != nullptr;
    return {rsid, mayHoldInertNodes(bytes)};
}

QByteArray writeStrippedStory(const pugi::xml_document& story) {
    return serializeXmlPartInPieces(story, kWritingPieces, noPieceVisitor);
}

StripReport stripCarriers(pugi::xml_document& mainDocument, const QStringList& partNames,
                          const QHash<QString, QByteArray>& parts, StripWrites writes,
                          const std::optional<MainDocumentByteFacts>& facts) {
    return Strip(mainDocument, partNames, parts, writes, facts).run();
}

}  // namespace tressel
