#!/usr/bin/env python3
"""Writes a small .docx whose main document is one run of COUNT "a", its
word/document.xml a single bzip2 entry (a few kilobytes for hundreds of
millions of characters), with a redaction of five characters inside the run
and a key set for it, for the layered Word bench:

    make_long_run_docx.py COUNT FOLDER
    tressel_word_layered_bench seal FOLDER/long_run.docx FOLDER/redactions.json \\
        FOLDER/keys.json FOLDER/sealed.duzi
"""
import json
import os
import sys
import zipfile

W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


HEAD = (DECLARATION + f'<w:document xmlns:w="{W}"><w:body><w:p><w:r><w:t>').encode()
TAIL = b'</w:t></w:r></w:p></w:body></w:document>'


def main():
    count, folder = int(sys.argv[1]), sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, 'long_run.docx'), 'w') as z:
        z.writestr('[Content_Types].xml', DECLARATION +
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
                   compress_type=zipfile.ZIP_DEFLATED)
        z.writestr('_rels/.rels', DECLARATION +
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>',
                   compress_type=zipfile.ZIP_DEFLATED)
        info = zipfile.ZipInfo('word/document.xml', date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_BZIP2
        # Written a megabyte at a time: the characters never sit in memory at once.
        with z.open(info, 'w', force_zip64=False) as out:
            out.write(HEAD)
            block = b'a' * (1 << 20)
            left = count
            while left > 0:
                out.write(block[:min(left, len(block))])
                left -= len(block)
            out.write(TAIL)
    start = min(1000, max(0, count - 5))
    with open(os.path.join(folder, 'redactions.json'), 'w') as f:
        json.dump([{'section': 1, 'startOffset': start, 'endOffset': start + 5, 'originalText': 'aaaaa',
                    'field': 'Layer 1'}], f)
    key = lambda digit: digit * 64
    with open(os.path.join(folder, 'keys.json'), 'w') as f:
        json.dump({'master': {'public': 'p', 'private': 'p', 'duzi_key': key('0')},
                   'child': [{'field': 'Layer 1', 'path': 'Layer 1', 'duzi_key': key('1')}],
                   'great_grandchild': {'public': 'p', 'private': 'p', 'duzi_key': key('f')}}, f)


if __name__ == '__main__':
    main()
