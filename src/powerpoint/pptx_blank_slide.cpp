/*
 * Builds the slide text on the first call from a raw string literal and afterwards hands every
 * caller a reference to that same array, so code that writes the slide and code that compares
 * against it work from identical bytes.
 */
#include "powerpoint/pptx_blank_slide.h"

namespace tressel {

// One tag per line, two blanks per level, LF line ends, no byte-order mark.
const QByteArray& pptxBlankSlide() {
    // The raw literal starts with the line break after its opening delimiter, and the closing
    // mid(1) drops it: an XML declaration has to be the very first thing in a part. The line break
    // after the last tag stays. The text box sits centred on the group: 2057400 + 5029200 / 2 =
    // 4572000, half of 9144000, and 2743200 + 1371600 / 2 = 3429000, half of 6858000.
    static const QByteArray bytes = QByteArrayLiteral(R"blank(
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
  <p:cSld>
    <p:spTree>
      <p:nvGrpSpPr>
        <p:cNvPr id="1" name=""/>
        <p:cNvGrpSpPr/>
        <p:nvPr/>
      </p:nvGrpSpPr>
      <p:grpSpPr>
        <a:xfrm>
          <a:off x="0" y="0"/>
          <a:ext cx="9144000" cy="6858000"/>
          <a:chOff x="0" y="0"/>
          <a:chExt cx="9144000" cy="6858000"/>
        </a:xfrm>
      </p:grpSpPr>
      <p:sp>
        <p:nvSpPr>
          <p:cNvPr id="2" name="Redacted Content"/>
          <p:cNvSpPr txBox="1"/>
          <p:nvPr/>
        </p:nvSpPr>
        <p:spPr>
          <a:xfrm>
            <a:off x="2057400" y="2743200"/>
            <a:ext cx="5029200" cy="1371600"/>
          </a:xfrm>
          <a:prstGeom prst="rect">
            <a:avLst/>
          </a:prstGeom>
        </p:spPr>
        <p:txBody>
          <a:bodyPr/>
          <a:lstStyle/>
          <a:p>
            <a:pPr algn="ctr"/>
            <a:r>
              <a:rPr lang="en-US" sz="4400" b="1"/>
              <a:t>[REDACTED]</a:t>
            </a:r>
            <a:endParaRPr lang="en-US"/>
          </a:p>
          <a:p>
            <a:pPr algn="ctr"/>
            <a:r>
              <a:rPr lang="en-US" sz="2800"/>
              <a:t>You do not have permission to view this slide.</a:t>
            </a:r>
            <a:endParaRPr lang="en-US"/>
          </a:p>
        </p:txBody>
      </p:sp>
    </p:spTree>
  </p:cSld>
  <p:clrMapOvr>
    <a:masterClrMapping/>
  </p:clrMapOvr>
</p:sld>
)blank").mid(1);
    // The array lives until the program ends, so the reference stays valid for callers.
    return bytes;
}

}  // namespace tressel
