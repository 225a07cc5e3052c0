#!/usr/bin/env node
// A bare docx-preview render of FILE.docx in headless Chromium, for
// `tressel_viewers_bench docx`: the same two libraries the Word viewer's page
// bundles, nothing else (no alignment, no channel).
//
//   node bench/docx_bare_render.js FILE.docx
// Prints one JSON line: {"launchToRendered": ms, "pageToRendered": ms, "renderMs": ms}.
// Chromium: $CHROMIUM or /usr/bin/chromium.
'use strict';

const fs = require('fs');
const path = require('path');

const modules = path.join(__dirname, '..', 'web', 'docx_viewer', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const PAGE_URL = 'https://page.invalid/bare.html';

function script(file) {
  return '<script>' + fs.readFileSync(path.join(modules, file), 'utf8') + '</script>';
}

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node bench/docx_bare_render.js FILE.docx');
    process.exit(2);
  }
  const base64 = fs.readFileSync(file).toString('base64');
  const html = '<!doctype html><html><head><meta charset="utf-8">' + script('jszip/dist/jszip.min.js') +
    script('docx-preview/dist/docx-preview.min.js') + '</head><body><div id="doc"></div></body></html>';

  const started = performance.now();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const pageStarted = performance.now();
    await page.route('**/*', (route) => (route.request().url() === PAGE_URL
      ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html })
      : route.abort()));
    await page.goto(PAGE_URL);
    const renderMs = await page.evaluate(async (text) => {
      const binary = atob(text);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      const t = performance.now();
      await docx.renderAsync(bytes, document.getElementById('doc'), undefined, { breakPages: true });
      return performance.now() - t;
    }, base64);
    const done = performance.now();
    console.log(JSON.stringify({ launchToRendered: done - started, pageToRendered: done - pageStarted, renderMs }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(`bare render failed: ${error.message}`);
  process.exit(1);
});
