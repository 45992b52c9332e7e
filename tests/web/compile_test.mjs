// The page's build step (web/compile.mjs) on small module trees: what the page
// must never contain is refused with the file and line named, and a good
// tree becomes modules whose imports point at what the server serves.
// Prints one line per case and "N passed, N failed"; exits 1 on a failure.
//
// node compile_test.mjs

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const COMPILE = path.join(here, '../../web/compile.mjs');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-web-compile-'));
const INDEX = path.join(work, 'index.html');
fs.writeFileSync(INDEX, '<!DOCTYPE html>\n<head>\n<script type="module" src="/app/main.js"></script>\n</head>\n');

const component = (template, script = 'export default {};') => `<template>${template}</template>\n<script>\n${script}\n</script>\n`;

// [case, files of the tree, text the refusal must contain]
const REFUSED = [
  ['v-html', { 'a.vue': component('<div v-html="x"></div>') }, 'a.vue: v-html at line 1'],
  ['v-html deep in a template', { 'a.vue': component('<div>\n<p><span v-html="x"></span></p></div>') }, 'a.vue: v-html at line 2'],
  ['a bound innerHTML', { 'a.vue': component('<div :innerHTML="x"></div>') }, 'a.vue: :innerHTML'],
  ['a bound srcdoc', { 'a.vue': component('<iframe :srcdoc="x"></iframe>') }, 'a.vue: :srcdoc'],
  ['innerHTML in a script', { 'a.js': 'export function f(el, t) { el.innerHTML = t; }\n' }, 'a.js: innerHTML at line 1'],
  ['outerHTML as a string key', { 'a.js': "export function f(el, t) { el['outerHTML'] = t; }\n" }, 'a.js: outerHTML at line 1'],
  ['insertAdjacentHTML in a component', { 'a.vue': component('<div></div>', 'export default { mounted() { this.$el.insertAdjacentHTML("beforeend", "x"); } };') }, 'insertAdjacentHTML'],
  ['document.write', { 'a.js': 'document.write("x");\n' }, 'a.js: document.write'],
  ['a package from elsewhere', { 'a.js': "import x from 'lodash';\n" }, "imports lodash: the page imports only 'vue'"],
  ['an address', { 'a.js': "import x from 'https://cdn.example/x.js';\n" }, 'imports https://cdn.example/x.js'],
  ['a module not in the tree', { 'a.js': "export * from './b.js';\n" }, 'imports ./b.js, which is not among'],
  ['a style block', { 'a.vue': component('<div></div>') + '<style>div { color: red; }</style>\n' }, '<style> is not compiled'],
  ['script setup', { 'a.vue': '<template><div></div></template>\n<script setup>\nconst x = 1;\n</script>\n' }, '<script setup> is not used'],
  ['a template that does not parse', { 'a.vue': component('<div><p></div>') }, 'a.vue:'],
  ['another kind of file', { 'a.ts': 'export const x = 1;\n' }, 'only .vue and .js files'],
];

let passed = 0, failed = 0;
function report(name, problem) {
  if (problem) { failed++; console.log(`FAILED ${name}: ${problem}`); } else { passed++; console.log(`ok     ${name}`); }
}

// Writes the tree, runs the compiler over it; { status, stderr, out }.
function compile(name, files) {
  const src = path.join(work, name.replace(/\W+/g, '_'), 'src');
  const out = path.join(path.dirname(src), 'out');
  for (const [f, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(src, f)), { recursive: true });
    fs.writeFileSync(path.join(src, f), text);
  }
  const r = spawnSync(process.execPath, [COMPILE, out, INDEX, src, ...Object.keys(files)], { encoding: 'utf8' });
  return { status: r.status, stderr: r.stderr, out };
}

for (const [name, files, want] of REFUSED) {
  const r = compile(name, files);
  if (r.status !== 1) report(`refuses ${name}`, `exit ${r.status}, stderr ${r.stderr}`);
  else if (!r.stderr.includes(want)) report(`refuses ${name}`, `stderr ${JSON.stringify(r.stderr)} lacks ${JSON.stringify(want)}`);
  else report(`refuses ${name}`, '');
}

{
  const name = 'a tree of a component, a widget and a module';
  const r = compile(name, {
    'main.js': "import { createApp } from 'vue';\nimport App from './app.vue';\ncreateApp(App).mount('#app');\n",
    'app.vue': component('<p :title="t">{{ t }}<w-x></w-x></p>', "import WX from './w/x.vue';\nexport default { components: { WX }, data() { return { t: '<b>' }; } };"),
    'w/x.vue': component('<span>x</span>', "import { t } from '../t.js';\nexport default { data() { return { t }; } };"),
    't.js': "export const t = 'innerHTML is only a word in a string here';\n",
  });
  const problems = [];
  if (r.status !== 0) problems.push(`exit ${r.status}: ${r.stderr}`);
  else {
    const read = (f) => fs.readFileSync(path.join(r.out, f), 'utf8');
    const app = read('app/app.js');
    if (!app.includes('from "/vendor/vue.runtime.esm-browser.prod.js"')) problems.push('app.js does not import the served runtime');
    if (!app.includes('from "./w/x.js"')) problems.push('app.js does not import the compiled widget');
    if (!/export function render\(/.test(app) || !app.includes('_sfc_main.render = render')) problems.push('app.js has no render function');
    if (/from ["']vue["']/.test(app + read('app/main.js'))) problems.push("a bare 'vue' import is left");
    if (!read('app/w/x.js').includes('from "../t.js"')) problems.push('the widget does not import ../t.js');
    const index = read('index.html');
    for (const m of ['/vendor/vue.runtime.esm-browser.prod.js', '/app/main.js', '/app/app.js', '/app/w/x.js', '/app/t.js']) {
      if (!index.includes(`<link rel="modulepreload" href="${m}">`)) problems.push(`index.html does not preload ${m}`);
    }
    if (index.indexOf('modulepreload') > index.indexOf('<script type="module"')) problems.push('preloads come after the entry');
  }
  report(`compiles ${name}`, problems.join('; '));
}

fs.rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
