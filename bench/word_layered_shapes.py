#!/usr/bin/env python3
"""Writes the layered Word seal's hardest ordinary shapes, each as a .docx,
its passages and a key set, for `tressel_word_layered_bench seal` and `open`:

    word_layered_shapes.py SHAPE FOLDER
    tressel_word_layered_bench seal FOLDER/SHAPE.docx FOLDER/redactions.json \\
        FOLDER/keys.json FOLDER/sealed.duzi
    tressel_word_layered_bench open FOLDER/sealed.duzi FOLDER/opened.docx ffff…(64) 1111…(64)

SHAPE is one of
  paragraphs  450,000 paragraphs of 20 characters, a passage in every other one (225,000)
  cut-run     one run of 1,000,000 characters cut by 10,000 passages of 5
  runs        200,000 formatted runs of 10 characters in one paragraph, a passage over each pair (100,000)
  fragments   one run of 500,000 characters cut by 50,000 passages of 3 (50,000 fragments in one paragraph)
Every passage is filed in one of ten sections, all under the key 1…1.
"""
import json
import os
import sys
import zipfile

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
SECTIONS = 10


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
    body, passages = shape(name)
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, f'{name}.docx'), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', DECLARATION +
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr('_rels/.rels', DECLARATION +
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr('word/document.xml', DECLARATION + f'<w:document xmlns:w="{W}"><w:body>' + body +
                   '</w:body></w:document>')
    # The flat text: each paragraph's text and a line break.
    flat = []
    for paragraph in body.split('</w:p>')[:-1]:
        flat.append(''.join(part.split('</w:t>')[0] for part in paragraph.split('<w:t>')[1:]) + '\n')
    flat = ''.join(flat)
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
