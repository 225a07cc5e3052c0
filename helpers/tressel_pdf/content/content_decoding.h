#pragma once

// A content stream decoded into the check's lexer as its bytes come.

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace tressel::pdfhelper::contentcheck {

// Decodes one stream into the lexer as its bytes come, so that nothing but
// the decoder's window is held, and what decodes before damaged data counts
// like any other content. Other filters than zlib's are qpdf's to decode.
// `sink` is finished once the stream ends, however it ends; an `Excess`
// passes, any other failure ends the stream there.
void pipeDecoded(QPDFObjectHandle stream, Pipeline& sink);

}  // namespace tressel::pdfhelper::contentcheck
