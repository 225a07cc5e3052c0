#!/usr/bin/env python3
"""Writes the layered Word seal's hardest ordinary shapes, each as a .docx,
its passages and a key set, for `tressel_word_layered_bench seal` and `open`:

    word_layered_shapes.py SHAPE FOLDER [SIZE]
    tressel_word_layered_bench seal FOLDER/SHAPE.docx FOLDER/redactions.json \\
        FOLDER/keys.json FOLDER/sealed.duzi
    tressel_word_layered_bench open FOLDER/sealed.duzi FOLDER/opened.docx ffff…(64) 1111…(64)

SHAPE is one of
  paragraphs  450,000 paragraphs of 20 characters, a passage in every other one (225,000)
  cut-run     one run of 1,000,000 characters cut by 10,000 passages of 5
  runs        200,000 formatted runs of 10 characters in one paragraph, a passage over each pair (100,000)
  fragments   one run of 500,000 characters cut by 50,000 passages of 3 (50,000 fragments in one paragraph)
  draft [MB]  a reviewed draft of MB megabytes (default 50) of formatted runs as Word writes them, with
              tracked insertions and deletions, its whole text as one passage
  photos [N]  a site report of N phone photos (default 173, about 330 MiB; 1.5 to 2.5 MB each, stored, as
              photos do not deflate) among 250 paragraphs of text, a passage in each of 60 paragraphs
Every passage is filed in one of ten sections, all under the key 1…1.

and the crafted documents the admission refuses (each with one passage over
its first character, so that the seal's own meter pays for its admission):
  fields-deep     100,000 unclosed fields in a paragraph 160 tables deep
  relationships   100,000 bare relationships in the package's relationships
  attributes      60,000 attributes on one element
  bookmarks       200,000 unpaired bookmarks
  deep-offenders  an offending attribute (120 each) on every element of a tree 480 elements deep
  pictures        10,000 pictures naming one relationship whose target has 100,000 characters
  namespace       a 1,000,000-character namespace URI on 2,000 elements
  prefixes        25,000 prefixes declared over 100 levels, named by 50,000 elements below them
  tags            4,000,000 empty elements (the most tags a part may hold)
"""
import json
import os
import sys
import zipfile

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
SECTIONS = 10


OFFICE_DOCUMENT = ('<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/>')
LEAD = '<w:p><w:r><w:t>x</w:t></w:r></w:p>'  # the first character, which the one passage covers


def numbered(pattern, count):
    return ''.join(pattern.replace('%1', str(i)) for i in range(count))


def crafted(name):
    """(body XML, package relationships, document relationships) of a crafted shape"""
    rels, document_rels = OFFICE_DOCUMENT, None
    tables = lambda depth, inner: '<w:tbl><w:tr><w:tc>' * depth + inner + '</w:tc></w:tr></w:tbl>' * depth
    if name == 'fields-deep':
        body = tables(160, '<w:p>' + '<w:r><w:fldChar w:fldCharType="begin"/></w:r>' * 100_000 + '</w:p>')
    elif name == 'relationships':
        body, rels = '', '<Relationship/>' * 100_000 + OFFICE_DOCUMENT
    elif name == 'attributes':
        body = '<w:p' + numbered(' w:a%1="1"', 60_000) + '/>'
    elif name == 'bookmarks':
        body = '<w:p>' + numbered('<w:bookmarkStart w:id="%1" w:name="b"/>', 200_000) + '</w:p>'
    elif name == 'deep-offenders':
        attributes = numbered(' x%1:a="1" xmlns:x%1="urn:x%1"', 120)
        body = (f'<w:tbl{attributes}><w:tr{attributes}><w:tc{attributes}>' * 160 + '<w:p/>' +
                '</w:tc></w:tr></w:tbl>' * 160)
    elif name == 'pictures':
        picture = ('<w:r><w:drawing><wp:inline><a:graphic><a:graphicData '
                   'uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:blipFill>'
                   '<a:blip r:embed="rId9"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>'
                   '</w:drawing></w:r>')
        body = '<w:p>' + picture * 10_000 + '</w:p>'
        document_rels = ('<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                         'relationships/image" Target="media/' + 'x' * 100_000 + '"/>')
    elif name == 'namespace':
        body = '<w:p xmlns:x="urn:' + 'u' * 1_000_000 + '">' + '<x:e/>' * 2_000 + '</w:p>'
    elif name == 'prefixes':
        body = ''.join('<w:tbl><w:tr><w:tc' + numbered(f' xmlns:p{level}_%1="urn:p"', 250) + '>'
                       for level in range(100))
        body += '<w:p>' + '<p0_0:e/>' * 50_000 + '</w:p>' + '</w:tc></w:tr></w:tbl>' * 100
    elif name == 'tags':
        body = '<a/>' * 4_000_000
    else:
        return None
    return LEAD + body, rels, document_rels


WORDS = ('the review found that contract terms were agreed by both parties before delivery of goods and '
         'services under section clause payment notice period draft').split()


def draft(megabytes):
    """A reviewed draft of `megabytes` MB: formatted runs with revision ids, a tracked insertion and a
    tracked deletion every few paragraphs, the whole text as one passage (body XML, passages)"""
    target = int(megabytes * 1e6)
    extras = ('', '<w:b/>', '', '<w:i/>', '', '<w:color w:val="1F3864"/>', '', '')
    parts, size, word, p = [], 0, 0, 0
    while size < target:
        rsid = f'{0x00A10000 + p % 4096:08X}'
        paragraph = [f'<w:p w:rsidR="{rsid}" w:rsidRDefault="{rsid}"><w:pPr><w:spacing w:after="120"/>'
                     '<w:jc w:val="both"/></w:pPr>']
        for r in range(4 + p % 5):
            text = ''
            for _ in range(5 + (p + r) % 4):
                text += WORDS[word % len(WORDS)] + ' '
                word += 1
            run = (f'<w:r w:rsidRPr="{rsid}"><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>'
                   f'{extras[(p + r) % 8]}<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-GB"/></w:rPr>')
            if p % 4 == 1 and r == 1:
                paragraph.append(f'<w:del w:id="{2 * p}" w:author="Reviewer" w:date="2026-11-02T10:00:00Z">'
                                 f'{run}<w:delText xml:space="preserve">{text}</w:delText></w:r></w:del>')
            elif p % 4 == 3 and r == 2:
                paragraph.append(f'<w:ins w:id="{2 * p + 1}" w:author="Reviewer" w:date="2026-11-02T10:00:00Z">'
                                 f'{run}<w:t xml:space="preserve">{text}</w:t></w:r></w:ins>')
            else:
                paragraph.append(f'{run}<w:t xml:space="preserve">{text}</w:t></w:r>')
        paragraph.append('</w:p>')
        parts.append(''.join(paragraph))
        size += len(parts[-1])
        p += 1
    return ''.join(parts), None  # the whole text


def photo_report(photos):
    """250 paragraphs of text with N photos among them: (body XML, passages, document relationships,
    photos as (name, bytes))"""
    paragraphs, every = 250, max(1, 250 // max(1, photos))
    body, rels, media, passages, at, placed = [], [], [], [], 0, 0
    for p in range(max(paragraphs, photos * every)):
        text = (f'Site visit, paragraph {p}: the north wall shows the damage the photo below records, with the '
                'measurements taken on the day and the notes of the inspector who took them. ')
        body.append(f'<w:p><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>')
        if p % 4 == 0 and len(passages) < 60:
            passages.append((at + 6, at + 20))
        at += len(text) + 1
        if placed < photos and p % every == 0:
            rid = f'rId{100 + placed}'
            body.append('<w:p><w:r><w:drawing><wp:inline><wp:extent cx="5486400" cy="4114800"/>'
                        f'<wp:docPr id="{placed + 1}" name="Photo {placed + 1}"/><a:graphic><a:graphicData '
                        'uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:blipFill>'
                        f'<a:blip r:embed="{rid}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>'
                        '</wp:inline></w:drawing></w:r></w:p>')
            at += 1  # the picture's paragraph end
            rels.append(f'<Relationship Id="{rid}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                        f'relationships/image" Target="media/photo{placed + 1}.jpeg"/>')
            size = 1_500_000 + (placed * 7_919_113) % 1_000_001
            photo = b'\xff\xd8' + os.urandom(size - 4) + b'\xff\xd9'
            media.append((f'word/media/photo{placed + 1}.jpeg', photo))
            placed += 1
    return ''.join(body), passages, ''.join(rels), media


def shape(name):
    """(body XML, flat text length per unit, passages [(start, end)])"""
    if name == 'paragraphs':
        text = 'abcdefghijklmnopqrst'
        body = ''.join(f'<w:p><w:r><w:t>{text}</w:t></w:r></w:p>' for _ in range(450_000))
        passages = [(i * 21 + 3, i * 21 + 13) for i in range(0, 450_000, 2)]
        return body, passages
    if name == 'cut-run':
        body = '<w:p><w:r><w:t>' + 'a' * 1_000_000 + '</w:t></w:r></w:p>'
        return body, [(i * 100 + 10, i * 100 + 15) for i in range(10_000)]
    if name == 'runs':
        run = '<w:r><w:rPr><w:b/><w:sz w:val="22"/></w:rPr><w:t>abcdefghij</w:t></w:r>'
        body = '<w:p>' + run * 200_000 + '</w:p>'
        return body, [(i * 20 + 5, i * 20 + 15) for i in range(100_000)]
    if name == 'fragments':
        body = '<w:p><w:r><w:t>' + 'a' * 500_000 + '</w:t></w:r></w:p>'
        return body, [(i * 10 + 3, i * 10 + 6) for i in range(50_000)]
    raise SystemExit(f'unknown shape {name}')


def main():
    name, folder = sys.argv[1], sys.argv[2]
    rels, document_rels, media = OFFICE_DOCUMENT, None, []
    hostile = crafted(name)
    drawings = bool(hostile)
    if hostile:
        body, rels, document_rels = hostile
        passages = [(0, 1)]
    elif name == 'draft':
        body, passages = draft(float(sys.argv[3]) if len(sys.argv) > 3 else 50)
    elif name == 'photos':
        body, passages, document_rels, media = photo_report(int(sys.argv[3]) if len(sys.argv) > 3 else 173)
        drawings = True
    else:
        body, passages = shape(name)
    roots = ('xmlns:w="' + W + '" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
             'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
             'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
             'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"') if drawings else f'xmlns:w="{W}"'
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, f'{name}.docx'), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', DECLARATION +
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="jpeg" ContentType="image/jpeg"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr('_rels/.rels', DECLARATION +
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   + rels + '</Relationships>')
        if document_rels:
            z.writestr('word/_rels/document.xml.rels', DECLARATION +
                       '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                       + document_rels + '</Relationships>')
        z.writestr('word/document.xml', DECLARATION + f'<w:document {roots}><w:body>' + body +
                   '</w:body></w:document>')
        for member, data in media:
            z.writestr(member, data, zipfile.ZIP_STORED)
    # The flat text: each paragraph's text and a line break.
    if hostile:
        body = LEAD
    flat = []
    for paragraph in body.split('</w:p>')[:-1]:
        texts = paragraph.replace('<w:t xml:space="preserve">', '<w:t>').split('<w:t>')[1:]
        flat.append(''.join(part.split('</w:t>')[0] for part in texts) + '\n')
    flat = ''.join(flat)
    if passages is None:
        passages = [(0, len(flat))]
    redactions = []
    for i, (start, end) in enumerate(passages):
        section = i % SECTIONS + 1
        redactions.append({'section': section, 'startOffset': start, 'endOffset': end,
                           'originalText': flat[start:end], 'field': f'Layer {section}'})
    with open(os.path.join(folder, 'redactions.json'), 'w') as f:
        json.dump(redactions, f)
    key = lambda digit: digit * 64
    with open(os.path.join(folder, 'keys.json'), 'w') as f:
        json.dump({'master': {'public': 'p', 'private': 'p', 'duzi_key': key('0')},
                   'child': [{'field': f'Layer {s}', 'path': f'Layer {s}', 'duzi_key': key('1')}
                             for s in range(1, SECTIONS + 1)],
                   'great_grandchild': {'public': 'p', 'private': 'p', 'duzi_key': key('f')}}, f)


if __name__ == '__main__':
    main()
