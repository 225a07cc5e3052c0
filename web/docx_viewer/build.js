#!/usr/bin/env node
// Bundles the viewer page, its two libraries and our script into one HTML
// file that needs nothing else: no network, no other file.
//
//   node build.js OUT.html
//
// Reads only this folder and its node_modules (installed by `npm ci` from
// package-lock.json); fails when a library is missing.
'use strict';

const fs = require('fs');
const path = require('path');

const here = __dirname;

function read(relative) {
  const file = path.join(here, relative);
  if (!fs.existsSync(file)) {
    throw new Error(`${relative} is missing: run scripts/bootstrap (npm ci in web/docx_viewer)`);
  }
  return fs.readFileSync(file, 'utf8');
}

// Script text that cannot end its <script> element early.
function inlineScript(source) {
  return '<script>\n' + source.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--') + '\n</script>';
}

// jszip installs a setImmediate of its own that can compile strings; a
// function-only one is defined first so that one is never installed.
const setImmediateShim = `(function () {
  if (window.setImmediate) return;
  var channel = new MessageChannel();
  var queue = [];
  channel.port1.onmessage = function () { var task = queue.shift(); if (task) task.fn.apply(null, task.args); };
  window.setImmediate = function (fn) {
    if (typeof fn !== 'function') throw new TypeError('setImmediate takes a function');
    queue.push({ fn: fn, args: Array.prototype.slice.call(arguments, 1) });
    channel.port2.postMessage(0);
    return queue.length;
  };
  window.clearImmediate = function () {};
})();`;

function bundle() {
  const version = JSON.parse(read('node_modules/docx-preview/package.json')).version;
  const page = read('src/page.html');
  const libraries = [
    inlineScript(setImmediateShim),
    inlineScript(read('node_modules/jszip/dist/jszip.min.js')),
    inlineScript(read('node_modules/docx-preview/dist/docx-preview.min.js')),
  ].join('\n');
  const script = inlineScript(read('src/viewer.js').replace('__DOCX_PREVIEW_VERSION__', version));
  if (!page.includes('<!--tressel:libraries-->') || !page.includes('<!--tressel:script-->')) {
    throw new Error('src/page.html lost its placeholders');
  }
  // Functions as replacements: the texts hold "$" patterns.
  return page.replace('<!--tressel:libraries-->', () => libraries).replace('<!--tressel:script-->', () => script);
}

function main() {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node build.js OUT.html');
    process.exit(2);
  }
  const html = bundle();
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const temporary = out + '.tmp';
  fs.writeFileSync(temporary, html);
  fs.renameSync(temporary, out);
}

if (require.main === module) {
  try {
    main();
  } catch (error) {
    console.error(`docx viewer page: ${error.message}`);
    process.exit(1);
  }
} else {
  module.exports = { bundle };
}
