// The Word viewer's page: draws a .docx with docx-preview, lines the drawn
// text up with the document's flat text (offsets in UTF-16 code units, end
// exclusive), reports selections as flat-text ranges and paints the marked
// sections over the drawing. It talks to the application only through
// `tressel.postMessage(text)` and `window.trReceive(text)`, one JSON object
// per text. It never navigates and never starts a download.
(function () {
  'use strict';

  var LIBRARY_VERSION = '__DOCX_PREVIEW_VERSION__';
  var MAX_MESSAGE_BYTES = 1024 * 1024;  // UTF-8; the application drops longer messages

  function send(message) {
    var text = JSON.stringify(message);
    if (message.type === 'selection' && new TextEncoder().encode(text).length > MAX_MESSAGE_BYTES) {
      text = JSON.stringify({ type: 'selectionRefused', reason: 'selection_too_large' });
    }
    if (window.tressel && typeof window.tressel.postMessage === 'function') {
      window.tressel.postMessage(text);
    }
  }

  function isSeparator(ch) { return ch === '\n' || ch === '\t'; }
  function isSpace(ch) { return ch === ' ' || ch === '\t' || ch === '\n' || ch === '\r'; }

  // Lines the texts of the drawn text nodes, in document order, up with
  // `flat`. Line feeds and tabs of the flat text that have no glyph (ends of
  // paragraphs and rows, cell gaps, line breaks) are counted as they are
  // passed; a tab glyph (an em space) takes the last tab of the separators it
  // stands at; white space at the edges of a node that the flat text does not
  // hold is left out. Gives, per node, the flat offset of each of its code
  // units (-1: left out), or the point where the texts part.
  function align(texts, flat) {
    var p = 0;
    var maps = [];
    var alignedNodes = 0;
    var unalignedNodes = 0;
    var choseWhitespace = false;
    for (var n = 0; n < texts.length; n++) {
      var t = texts[n];
      var map = new Int32Array(t.length);
      map.fill(-1);
      maps.push(map);
      var lead = 0;
      while (lead < t.length && isSpace(t[lead])) lead++;
      var trail = t.length;
      while (trail > lead && isSpace(t[trail - 1])) trail--;
      var mapped = false;
      for (var i = 0; i < t.length; i++) {
        var c = t[i];
        var atEdge = i < lead || i >= trail;
        if (c === '\u2003') {
          var lastTab = -1;
          for (var s = p; s < flat.length && isSeparator(flat[s]); s++) {
            if (flat[s] === '\t') lastTab = s;
          }
          if (lastTab >= 0) {
            map[i] = lastTab;
            p = lastTab + 1;
            mapped = true;
            continue;
          }
        }
        if (p < flat.length && flat[p] === c) {
          if (atEdge && isSpace(c)) choseWhitespace = true;
          map[i] = p++;
          mapped = true;
          continue;
        }
        var q = p;
        while (q < flat.length && isSeparator(flat[q])) q++;
        if (q > p && q < flat.length && flat[q] === c) {
          map[i] = q;
          p = q + 1;
          mapped = true;
          continue;
        }
        if (atEdge && isSpace(c)) continue;
        return {
          ok: false, reason: choseWhitespace ? 'ambiguous' : 'incomplete',
          consumed: p, total: flat.length, firstMismatchAt: q
        };
      }
      if (mapped) alignedNodes++; else if (t.length > 0) unalignedNodes++;
    }
    var rest = p;
    while (rest < flat.length && isSeparator(flat[rest])) rest++;
    if (rest < flat.length) {
      return {
        ok: false, reason: choseWhitespace ? 'ambiguous' : 'incomplete',
        consumed: p, total: flat.length, firstMismatchAt: rest
      };
    }
    return { ok: true, maps: maps, total: flat.length, alignedNodes: alignedNodes, unalignedNodes: unalignedNodes };
  }

  // Shapes and drawings docx-preview does not draw, counted in the document
  // it parsed: drawings that hold no picture and VML pictures.
  function countDroppedShapes(body) {
    var dropped = 0;
    var stack = [body];
    while (stack.length) {
      var node = stack.pop();
      if (!node || typeof node !== 'object') continue;
      var children = Array.isArray(node.children) ? node.children : [];
      if (node.type === 'drawing') {
        if (!children.some(function (child) { return child && child.type === 'image'; })) dropped++;
        continue;
      }
      if (node.type === 'vmlPicture') {
        dropped++;
        continue;
      }
      for (var i = 0; i < children.length; i++) stack.push(children[i]);
    }
    return dropped;
  }

  function decodeBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  var documentArea = document.getElementById('tr-document');
  var styleArea = document.getElementById('tr-styles');

  // The drawn text takes the keyboard as a reader's page does: it is a Tab
  // stop; the arrows move a caret (Ctrl: by word), Up and Down by line, Home
  // and End to the line's ends (Ctrl: the document's), and Shift with any of
  // them selects. The text is never editable.
  documentArea.tabIndex = 0;
  documentArea.setAttribute('role', 'document');
  var MOVES = {
    ArrowLeft: ['backward', 'character', 'word'], ArrowRight: ['forward', 'character', 'word'],
    ArrowUp: ['backward', 'line', 'line'], ArrowDown: ['forward', 'line', 'line'],
    Home: ['backward', 'lineboundary', 'documentboundary'], End: ['forward', 'lineboundary', 'documentboundary']
  };
  // The page itself may hold the keys (the view was given them, not the
  // text): they work the same.
  document.addEventListener('keydown', function (event) {
    var active = document.activeElement;
    if (active && active !== document.body && active !== documentArea) return;
    var move = MOVES[event.key];
    var selection = window.getSelection();
    if (!move || event.altKey || event.metaKey || !selection) return;
    if (selection.rangeCount === 0 || !documentArea.contains(selection.focusNode)) {
      if (!state.nodes || state.nodes.length === 0) return;
      selection.collapse(state.nodes[0], 0);
    }
    selection.modify(event.shiftKey ? 'extend' : 'move', move[0], event.ctrlKey ? move[2] : move[1]);
    event.preventDefault();
    var node = selection.focusNode;
    var element = node && (node.nodeType === 1 ? node : node.parentElement);
    if (element) element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    drawCaret();
  });
  // The view given the keys gives them to the text.
  window.addEventListener('focus', function () {
    if (!document.activeElement || document.activeElement === document.body) {
      documentArea.focus({ preventScroll: true });
    }
  });
  documentArea.addEventListener('focus', function () { drawCaret(); });
  documentArea.addEventListener('blur', function () { drawCaret(); });

  // The caret: shown while the page has the keys and nothing is selected.
  function drawCaret() {
    var caret = document.getElementById('tr-caret');
    if (!caret) return;
    var selection = window.getSelection();
    var rect = null;
    if (document.activeElement === documentArea && selection && selection.rangeCount > 0 &&
        selection.isCollapsed && documentArea.contains(selection.focusNode)) {
      rect = selection.getRangeAt(0).getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0 && selection.focusNode.parentElement) {
        rect = selection.focusNode.parentElement.getBoundingClientRect();
      }
    }
    caret.style.display = rect ? 'block' : 'none';
    if (!rect) return;
    var origin = documentArea.getBoundingClientRect();
    caret.style.left = (rect.left - origin.left) + 'px';
    caret.style.top = (rect.top - origin.top) + 'px';
    caret.style.height = Math.max(rect.height, 14) + 'px';
  }
  var state = {
    flat: '',
    nodes: [],       // the drawn text nodes that were walked, in document order
    maps: [],        // per node: flat offset of each code unit, -1 when left out
    firstMapped: [], // per node: the first flat offset it holds, -1 when none
    lastMapped: [],  // per node: the last flat offset it holds, -1 when none
    withText: [],    // indices of the nodes that hold mapped text
    rendered: false,
    highlights: [],
    lastReport: ''
  };

  function textNodesOf(root) {
    var nodes = [];
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: function (node) {
        var parent = node.parentNode;
        while (parent && parent !== root) {
          var name = parent.nodeName;
          if (name === 'STYLE' || name === 'SCRIPT') return NodeFilter.FILTER_REJECT;
          parent = parent.parentNode;
        }
        return node.data.length ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
      }
    });
    for (var node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
    return nodes;
  }

  async function render(message) {
    var started = performance.now();
    var bytes;
    try {
      bytes = decodeBase64(String(message.docBase64 || ''));
    } catch (error) {
      send({ type: 'renderFailed', reason: 'the document is not Base64' });
      return;
    }
    var flat = typeof message.plainText === 'string' ? message.plainText : '';
    var dropped = 0;
    try {
      var parsed = await docx.renderAsync(bytes, documentArea, styleArea, {
        className: 'docx', inWrapper: true, breakPages: message.breakPages === true,
        ignoreLastRenderedPageBreak: true, experimental: false, trimXmlDeclaration: true,
        useBase64URL: false, renderHeaders: false, renderFooters: false, renderFootnotes: false,
        renderEndnotes: false, renderComments: false, renderChanges: false, renderAltChunks: false
      });
      dropped = countDroppedShapes(parsed && parsed.documentPart ? parsed.documentPart.body : null);
    } catch (error) {
      send({ type: 'renderFailed', reason: String(error && error.message ? error.message : error) });
      return;
    }
    // A non-breaking hyphen is drawn as a bare break opportunity; give it its glyph.
    var breaks = documentArea.querySelectorAll('wbr');
    for (var b = 0; b < breaks.length; b++) {
      breaks[b].parentNode.replaceChild(document.createTextNode('\u2011'), breaks[b]);
    }
    // Text drawn over a shape that is not drawn could vanish (white on the
    // missing dark box): with shapes left out, text keeps one ink.
    if (dropped > 0) documentArea.classList.add('tr-simplified');
    var marks = document.createElement('div');
    marks.id = 'tr-marks';
    documentArea.appendChild(marks);
    var caret = document.createElement('div');
    caret.id = 'tr-caret';
    documentArea.appendChild(caret);

    var nodes = textNodesOf(documentArea);
    var texts = nodes.map(function (node) { return node.data; });
    var result = align(texts, flat);
    if (!result.ok) {
      send({
        type: 'alignmentFailed', reason: result.reason, consumed: result.consumed, total: result.total,
        firstMismatchAt: result.firstMismatchAt
      });
      return;
    }
    state.flat = flat;
    state.nodes = nodes;
    state.maps = result.maps;
    state.firstMapped = [];
    state.lastMapped = [];
    state.withText = [];
    result.maps.forEach(function (map, n) {
      var first = -1, last = -1;
      for (var i = 0; i < map.length; i++) {
        if (map[i] >= 0) {
          if (first < 0) first = map[i];
          last = map[i];
        }
      }
      state.firstMapped.push(first);
      state.lastMapped.push(last);
      if (first >= 0) state.withText.push(n);
    });
    state.rendered = true;
    send({
      type: 'rendered', ms: Math.round(performance.now() - started), textNodes: nodes.length,
      alignedNodes: result.alignedNodes, unalignedNodes: result.unalignedNodes, excludedNodes: 0,
      total: result.total, droppedShapes: dropped
    });
  }

  // Index into state.withText of the first node whose mapped text reaches
  // `offset` (binary search: mapped offsets rise with the nodes).
  function firstNodeReaching(offset) {
    var lo = 0, hi = state.withText.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (state.lastMapped[state.withText[mid]] < offset) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function drawHighlights() {
    var marks = document.getElementById('tr-marks');
    if (!marks) return;
    while (marks.firstChild) marks.removeChild(marks.firstChild);
    var origin = documentArea.getBoundingClientRect();
    var fragment = document.createDocumentFragment();
    state.highlights.forEach(function (h) {
      for (var w = firstNodeReaching(h.start); w < state.withText.length; w++) {
        var n = state.withText[w];
        if (state.firstMapped[n] >= h.end) break;
        var map = state.maps[n];
        var from = -1, to = -1;
        for (var i = 0; i < map.length; i++) {
          if (map[i] >= h.start && map[i] < h.end) {
            if (from < 0) from = i;
            to = i + 1;
          }
        }
        if (from < 0) continue;
        var range = document.createRange();
        range.setStart(state.nodes[n], from);
        range.setEnd(state.nodes[n], to);
        var rects = range.getClientRects();
        for (var r = 0; r < rects.length; r++) {
          var box = document.createElement('div');
          box.className = 'tr-mark';
          box.dataset.section = String(h.id);
          box.style.left = (rects[r].left - origin.left) + 'px';
          box.style.top = (rects[r].top - origin.top) + 'px';
          box.style.width = rects[r].width + 'px';
          box.style.height = rects[r].height + 'px';
          fragment.appendChild(box);
        }
      }
    });
    marks.appendChild(fragment);
  }

  // The flat-text range and text of the current selection, or why there is none.
  function describeSelection() {
    var selection = window.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return { cleared: true };
    var range = selection.getRangeAt(0);
    var nodes = state.nodes;
    var lo = 0, hi = nodes.length;
    while (lo < hi) {  // first node whose end is not before the range
      var mid = (lo + hi) >> 1;
      if (range.comparePoint(nodes[mid], nodes[mid].length) < 0) lo = mid + 1; else hi = mid;
    }
    var firstNode = lo;
    lo = firstNode; hi = nodes.length;
    while (lo < hi) {  // first node whose start is after the range
      var m = (lo + hi) >> 1;
      if (range.comparePoint(nodes[m], 0) <= 0) lo = m + 1; else hi = m;
    }
    var start = -1, end = -1, text = '';
    for (var n = firstNode; n < lo; n++) {
      var node = nodes[n];
      var map = state.maps[n];
      var from = node === range.startContainer ? range.startOffset : 0;
      var to = node === range.endContainer ? range.endOffset : node.length;
      for (var i = from; i < to; i++) {
        if (map[i] < 0) continue;
        if (start < 0) start = map[i];
        end = map[i] + 1;
        text += state.flat[map[i]] === '\t' && node.data[i] === '\u2003' ? '\t' : node.data[i];
      }
    }
    if (start < 0) return { refused: 'no_document_text' };
    return { start: start, end: end, text: text };
  }

  var reportPending = false;
  function reportSelection() {
    reportPending = false;
    if (!state.rendered) return;
    var found = describeSelection();
    var message = found.cleared ? { type: 'selectionCleared' }
      : found.refused ? { type: 'selectionRefused', reason: found.refused }
      : { type: 'selection', start: found.start, end: found.end, text: found.text };
    var key = JSON.stringify(message);
    if (key === state.lastReport) return;
    state.lastReport = key;
    send(message);
  }

  document.addEventListener('selectionchange', function () {
    drawCaret();
    if (!reportPending) {
      reportPending = true;
      setTimeout(reportSelection, 0);
    }
  });
  window.addEventListener('resize', drawHighlights);
  // Nothing leaves the page: no drags of links or pictures out of it.
  document.addEventListener('dragstart', function (event) { event.preventDefault(); });

  function receive(text) {
    var message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (message.type === 'render') {
      render(message);
    } else if (message.type === 'setHighlights') {
      state.highlights = Array.isArray(message.ranges) ? message.ranges.filter(function (r) {
        return r && Number.isInteger(r.start) && Number.isInteger(r.end) && r.start < r.end;
      }) : [];
      drawHighlights();
    } else if (message.type === 'clearSelection') {
      var selection = window.getSelection();
      if (selection) selection.removeAllRanges();
    }
  }

  Object.defineProperty(window, 'trReceive', { value: receive, writable: false, configurable: false });
  // For the page's own tests.
  Object.defineProperty(window, 'trPage', {
    value: Object.freeze({ align: align }),
    writable: false, configurable: false
  });

  send({ type: 'ready', libraryVersion: LIBRARY_VERSION });
})();
