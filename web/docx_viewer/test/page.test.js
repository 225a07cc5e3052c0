// The bundled viewer page in headless Chromium, with a stub of the
// application's channel: what it says, how it lines drawn text up with the
// flat text, and that it loads nothing from outside.
//
//   node --test test/
// Chromium: $CHROMIUM or /usr/bin/chromium.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const JSZip = require('jszip');
const { chromium } = require('playwright-core');
const { bundle } = require('../build.js');

// The page is served to the browser under this address, and only it.
const PAGE_URL = 'https://page.invalid/viewer.html';
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

async function docx(bodyXml) {
  const zip = new JSZip();
  zip.file('[Content_Types].xml',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
    '</Types>');
  zip.file('_rels/.rels',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
    '</Relationships>');
  zip.file('word/document.xml',
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="${W}"><w:body>${bodyXml}</w:body></w:document>`);
  return (await zip.generateAsync({ type: 'nodebuffer' })).toString('base64');
}

const p = (runs) => `<w:p>${runs}</w:p>`;
const r = (inner) => `<w:r>${inner}</w:r>`;
const t = (text) => `<w:t xml:space="preserve">${text}</w:t>`;

let browser;
let html;

test.before(async () => {
  html = bundle();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

test.after(async () => {
  if (browser) await browser.close();
});

// A page with the stub channel; `sent` holds what it posted, `requests`
// every request that tried to leave the page.
async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const requests = [];
  await context.route('**/*', (route) => {
    if (route.request().url() === PAGE_URL) {
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
      return;
    }
    requests.push(route.request().url());
    route.abort();
  });
  await page.addInitScript(() => {
    window.trSent = [];
    window.tressel = Object.freeze({ postMessage: (text) => window.trSent.push(String(text)) });
  });
  await page.goto(PAGE_URL);
  const sent = async () => (await page.evaluate(() => window.trSent)).map((m) => JSON.parse(m));
  const waitFor = async (type) => {
    await page.waitForFunction((wanted) => window.trSent.some((m) => JSON.parse(m).type === wanted), type);
    return (await sent()).filter((m) => m.type === type).pop();
  };
  const post = (message) => page.evaluate((text) => window.trReceive(text), JSON.stringify(message));
  return { page, context, sent, waitFor, post, requests };
}

// The document of the drawing tests and its flat text: paragraphs, a tab,
// a line break, and a table of two cells.
const sampleBody = () =>
  p(r(t('Alpha beta'))) +
  p(r(t('one')) + r('<w:tab/>') + r(t('two'))) +
  p(r(t('line') + '<w:br/>' + t('next'))) +
  `<w:tbl><w:tr><w:tc>${p(r(t('A1')))}</w:tc><w:tc>${p(r(t('B1')))}</w:tc></w:tr></w:tbl>` +
  p(r(t('End')));
const sampleFlat = 'Alpha beta\none\ttwo\nline\nnext\nA1\n\tB1\n\nEnd\n';

test('says ready with the library version, draws the document and counts every separator', async () => {
  const { page, context, waitFor, post, requests } = await openPage();
  const ready = await waitFor('ready');
  assert.equal(ready.libraryVersion, JSON.parse(require('fs').readFileSync(require.resolve('docx-preview').replace(/dist[\\/].*$/, 'package.json'), 'utf8')).version);
  await post({ type: 'render', docBase64: await docx(sampleBody()), plainText: sampleFlat, breakPages: true });
  const rendered = await waitFor('rendered');
  assert.equal(rendered.total, sampleFlat.length);
  assert.equal(rendered.droppedShapes, 0);
  assert.ok(rendered.textNodes >= rendered.alignedNodes && rendered.alignedNodes > 0);
  assert.ok(await page.evaluate(() => document.querySelectorAll('section.docx').length) >= 1);
  assert.deepEqual(requests, []);
  await context.close();
});

test('a page wider than the view starts at its left edge and scrolls to its right edge', async () => {
  for (const width of [420, 1400]) {
    const { page, context, waitFor, post } = await openPage();
    await page.setViewportSize({ width, height: 600 });
    await waitFor('ready');
    const body = p(r(t('Project Report'))) +
      '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>' +
      '<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>';
    await post({ type: 'render', docBase64: await docx(body), plainText: 'Project Report\n', breakPages: true });
    await waitFor('rendered');
    const placed = await page.evaluate(() => {
      window.scrollTo(0, 0);
      const sheet = document.querySelector('section.docx').getBoundingClientRect();
      const walker = document.createTreeWalker(document.getElementById('tr-document'), NodeFilter.SHOW_TEXT);
      let node = walker.nextNode();
      while (node && !node.data.includes('Project')) node = walker.nextNode();
      const range = document.createRange();
      range.setStart(node, 0);
      range.setEnd(node, 1);
      const first = range.getBoundingClientRect();
      const scroller = document.scrollingElement;
      return {
        sheetLeft: sheet.left, sheetRight: sheet.right, sheetWidth: sheet.width, firstLeft: first.left,
        scrollWidth: scroller.scrollWidth, viewWidth: window.innerWidth,
      };
    });
    // The sheet's left edge and the first letter are in view at the start.
    assert.ok(placed.sheetLeft >= 0, JSON.stringify(placed));
    assert.ok(placed.firstLeft >= placed.sheetLeft && placed.firstLeft < placed.viewWidth, JSON.stringify(placed));
    if (placed.sheetWidth > width) {
      // Narrower than the sheet: the rest is reached by scrolling.
      assert.ok(placed.scrollWidth >= placed.sheetRight, JSON.stringify(placed));
    } else {
      // Wider: the sheet stands in the middle.
      assert.ok(Math.abs(placed.sheetLeft - (placed.viewWidth - placed.sheetRight)) <= 20, JSON.stringify(placed));
    }
    await context.close();
  }
});

test('a flat text that is not the drawn one fails the alignment', async () => {
  const cases = [
    { flat: 'Omega beta\none\ttwo\nline\nnext\nA1\n\tB1\n\nEnd\n', reason: 'incomplete', at: 0 },
    { flat: sampleFlat + 'more\n', reason: 'incomplete', at: sampleFlat.length },
    { flat: 'Alpha beta\n', reason: 'incomplete', at: 11 },
  ];
  for (const c of cases) {
    const { context, waitFor, post } = await openPage();
    await waitFor('ready');
    await post({ type: 'render', docBase64: await docx(sampleBody()), plainText: c.flat, breakPages: true });
    const failed = await waitFor('alignmentFailed');
    assert.equal(failed.reason, c.reason, c.flat);
    assert.equal(failed.firstMismatchAt, c.at, c.flat);
    assert.equal(failed.total, c.flat.length);
    await context.close();
  }
});

test('a document that cannot be read fails the render', async () => {
  const { context, waitFor, post } = await openPage();
  await waitFor('ready');
  await post({ type: 'render', docBase64: Buffer.from('not a zip').toString('base64'), plainText: '', breakPages: true });
  const failed = await waitFor('renderFailed');
  assert.equal(typeof failed.reason, 'string');
  await context.close();
});

test('selections come back as flat-text ranges; highlights and clearing follow the application', async () => {
  const { page, context, waitFor, post, sent } = await openPage();
  await waitFor('ready');
  await post({ type: 'render', docBase64: await docx(sampleBody()), plainText: sampleFlat, breakPages: true });
  await waitFor('rendered');
  // "beta" through "one": across a paragraph end.
  await page.evaluate(() => {
    const nodes = [];
    const walker = document.createTreeWalker(document.getElementById('tr-document'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    const beta = nodes.find((n) => n.data.includes('Alpha beta'));
    const one = nodes.find((n) => n.data === 'one');
    const range = document.createRange();
    range.setStart(beta, 6);
    range.setEnd(one, 3);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  const selection = await waitFor('selection');
  assert.deepEqual([selection.start, selection.end], [6, 14]);
  assert.equal(sampleFlat.slice(selection.start, selection.end), 'beta\none');
  assert.equal(selection.text.replace(/[\n\t]/g, ''), 'betaone');

  await post({ type: 'setHighlights', ranges: [{ id: 1, start: 0, end: 5 }, { id: 2, start: 11, end: 18 }] });
  const marked = await page.evaluate(() =>
    Array.from(document.querySelectorAll('.tr-mark')).map((m) => m.dataset.section));
  assert.ok(marked.includes('1') && marked.includes('2'));
  await post({ type: 'setHighlights', ranges: [] });
  assert.equal(await page.evaluate(() => document.querySelectorAll('.tr-mark').length), 0);

  await post({ type: 'clearSelection' });
  await waitFor('selectionCleared');
  assert.equal(await page.evaluate(() => getSelection().isCollapsed || getSelection().rangeCount === 0), true);
  assert.equal((await sent()).filter((m) => m.type === 'ready').length, 1);
  await context.close();
});

test('the keyboard moves a caret through the page and selects with Shift', async () => {
  const { page, context, waitFor, post, sent } = await openPage();
  await waitFor('ready');
  await post({ type: 'render', docBase64: await docx(sampleBody()), plainText: sampleFlat, breakPages: true });
  await waitFor('rendered');
  await page.focus('#tr-document');
  // From the start, six characters on, then "beta" selected.
  await page.keyboard.press('Control+Home');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('tr-caret')).display), 'block');
  for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
  for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+ArrowRight');
  // Each press is reported as it comes; the last report holds the four letters.
  const selected = (length) => page.waitForFunction((wanted) => window.trSent.map((m) => JSON.parse(m))
    .some((m) => m.type === 'selection' && m.end - m.start === wanted), length);
  await selected(4);
  const selection = (await sent()).filter((m) => m.type === 'selection').pop();
  assert.equal(sampleFlat.slice(selection.start, selection.end), 'beta');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('tr-caret')).display), 'none');
  // With the page holding the keys (not the text), the keys work the same.
  await page.evaluate(() => { document.activeElement.blur(); getSelection().removeAllRanges(); });
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Shift+End');
  await selected('Alpha beta'.length);
  const line = (await sent()).filter((m) => m.type === 'selection').pop();
  assert.equal(sampleFlat.slice(line.start, line.end), 'Alpha beta');
  await context.close();
});

test('the alignment table', async () => {
  const { page, context, waitFor } = await openPage();
  await waitFor('ready');
  const cases = [
    // drawn node texts, flat text, ok, flat offsets of the first node's units
    { texts: ['ab'], flat: 'ab', ok: true, map: [0, 1] },
    { texts: ['a', 'b'], flat: 'a\n\tb\n', ok: true, map: [0] },
    { texts: ['one', '\u2003', 'two'], flat: 'one\ttwo\n', ok: true, map: [0, 1, 2] },
    { texts: ['A1', '\u2003x'], flat: 'A1\n\t\tx\n', ok: true, map: [0, 1], second: [4, 5] },
    { texts: [' a '], flat: 'a\n', ok: true, map: [-1, 0, -1] },
    { texts: ['a b'], flat: 'ab\n', ok: false, reason: 'incomplete' },
    { texts: ['a ', 'x'], flat: 'a \nb', ok: false, reason: 'ambiguous' },
    { texts: ['ab'], flat: 'ab\nc', ok: false, reason: 'incomplete' },
  ];
  for (const c of cases) {
    const result = await page.evaluate(({ texts, flat }) => {
      const out = window.trPage.align(texts, flat);
      return { ok: out.ok, reason: out.reason, maps: out.maps && out.maps.map((m) => Array.from(m)) };
    }, c);
    assert.equal(result.ok, c.ok, JSON.stringify(c));
    if (c.ok) {
      assert.deepEqual(result.maps[0], c.map, JSON.stringify(c));
      if (c.second) assert.deepEqual(result.maps[1], c.second, JSON.stringify(c));
    } else {
      assert.equal(result.reason, c.reason, JSON.stringify(c));
    }
  }
  await context.close();
});

test('the bundle loads no script from anywhere; shapes it does not draw are counted and text keeps one ink', async () => {
  assert.equal(/<script[^>]*\bsrc\s*=/i.test(html), false);
  const { page, context, waitFor, post } = await openPage();
  await waitFor('ready');
  const shapes =
    '<w:p><w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing">' +
    '<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">' +
    '<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"/></a:graphic>' +
    '</wp:inline></w:drawing></w:r></w:p>' +
    '<w:p><w:r><w:pict/></w:r><w:r><w:t>Text</w:t></w:r></w:p>';
  await post({ type: 'render', docBase64: await docx(shapes), plainText: '\nText\n', breakPages: true });
  const rendered = await waitFor('rendered');
  assert.equal(rendered.droppedShapes, 2);
  assert.equal(await page.evaluate(() => document.getElementById('tr-document').classList.contains('tr-simplified')),
    true);
  // Nothing in the page compiles strings: the policy allows no eval, and
  // jszip's timer takes functions only.
  const policy = await page.evaluate(() =>
    document.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content'));
  assert.match(policy, /default-src 'none'/);
  assert.doesNotMatch(policy, /unsafe-eval/);
  assert.equal(await page.evaluate(() => { try { setImmediate('1'); return 'ran'; } catch (e) { return e.name; } }),
    'TypeError');
  await context.close();
});
