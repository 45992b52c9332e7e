// Compiles the page's modules when the executable is built, so the browser
// runs Vue's runtime-only build and the page's policy needs no 'unsafe-eval':
//
//   node web/compile.mjs OUT_DIR INDEX_HTML SRC_DIR FILE...
//
// Every FILE (relative to SRC_DIR) becomes OUT_DIR/app/<name>.js, served at
// /app/<name>.js: a .vue component (one <template> and one plain <script>
// with `export default { ... }`) gets its template compiled by Vue's own
// compiler into a render function; a .js module is copied. In both, the
// import of 'vue' points to the runtime build the executable serves and an
// import of a .vue file to its compiled .js. INDEX_HTML is written to
// OUT_DIR/index.html with a modulepreload link per module, so the browser
// fetches them all at once instead of one import level at a time.
//
// What the page must never do is refused here, with the file named: v-html
// or a binding of innerHTML and its kin (log data reaches the page only as
// text), <style> blocks (the look lives in web/style.css), <script setup>,
// and imports of anything but 'vue' and the page's own modules (the page
// loads nothing from outside).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'package.json'));
const sfc = require('@vue/compiler-sfc');

const VUE_URL = '/vendor/vue.runtime.esm-browser.prod.js';
const BASE = '/app/';
// Names that put text into the page as markup.
const MARKUP_SINKS = new Set(['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'createContextualFragment', 'srcdoc']);

class BuildError extends Error {}
const fail = (file, msg) => { throw new BuildError(`${file}: ${msg}`); };

const [outDir, indexHTML, srcDir, ...files] = process.argv.slice(2);
if (!outDir || !indexHTML || !srcDir || !files.length) {
  console.error('usage: node compile.mjs OUT_DIR INDEX_HTML SRC_DIR FILE...');
  process.exit(2);
}

const outName = (rel) => rel.replace(/\.vue$/, '.js');
const known = new Set(files.map((f) => f.split(path.sep).join('/')));

// A component: its script with the default export bound to _sfc_main, and the
// render function of its template.
function compileComponent(rel, text) {
  const { descriptor, errors } = sfc.parse(text, { filename: rel });
  if (errors.length) fail(rel, errors.map((e) => e.message).join('; '));
  if (descriptor.styles.length) fail(rel, '<style> is not compiled; the look belongs in web/style.css');
  if (descriptor.scriptSetup) fail(rel, '<script setup> is not used; write `export default { ... }`');
  if (!descriptor.template || !descriptor.script) fail(rel, 'a component needs one <template> and one <script>');
  checkTemplate(rel, descriptor.template.ast);
  const id = rel.replace(/[^A-Za-z0-9]/g, '_');
  const script = sfc.compileScript(descriptor, { id, genDefaultAs: '_sfc_main' });
  const tpl = sfc.compileTemplate({
    source: descriptor.template.content, filename: rel, id, isProd: true,
    compilerOptions: { mode: 'module' },
  });
  if (tpl.errors.length) fail(rel, tpl.errors.map((e) => (typeof e === 'string' ? e : e.message)).join('; '));
  return `${script.content}\n${tpl.code}\n_sfc_main.render = render;\nexport default _sfc_main;\n`;
}

// v-html, and :innerHTML and its kin, anywhere in a template.
function checkTemplate(rel, node) {
  for (const p of node.props || []) {
    if (p.type !== 7) continue; // a directive
    if (p.name === 'html') fail(rel, `v-html at line ${p.loc.start.line}: log data is shown as text only`);
    const arg = p.arg && p.arg.content;
    if (p.name === 'bind' && MARKUP_SINKS.has(arg)) fail(rel, `:${arg} at line ${p.loc.start.line}: log data is shown as text only`);
  }
  for (const c of node.children || []) checkTemplate(rel, c);
}

// Points the imports at what the server serves, and refuses markup sinks and
// imports from elsewhere.
function link(rel, code) {
  let ast;
  try {
    ast = sfc.babelParse(code, { sourceType: 'module' });
  } catch (e) {
    fail(rel, e.message);
  }
  const s = new sfc.MagicString(code);
  for (const node of ast.program.body) {
    if (!node.source || !/^(Import|Export(Named|All))Declaration$/.test(node.type)) continue;
    const spec = node.source.value;
    let to;
    if (spec === 'vue') {
      to = VUE_URL;
    } else if (spec.startsWith('./') || spec.startsWith('../')) {
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(rel), spec));
      if (!known.has(target)) fail(rel, `imports ${spec}, which is not among the page's modules`);
      to = spec.replace(/\.vue$/, '.js');
    } else {
      fail(rel, `imports ${spec}: the page imports only 'vue' and its own modules`);
    }
    s.overwrite(node.source.start, node.source.end, JSON.stringify(to));
  }
  sfc.walk(ast.program, {
    enter(n) {
      const name = n.type === 'Identifier' ? n.name : n.type === 'StringLiteral' ? n.value : null;
      if (name !== null && MARKUP_SINKS.has(name)) fail(rel, `${name} at line ${n.loc.start.line}: log data is shown as text only`);
      if (n.type === 'MemberExpression' && n.object.type === 'Identifier' && n.object.name === 'document' &&
          n.property.type === 'Identifier' && /^write(ln)?$/.test(n.property.name)) {
        fail(rel, `document.${n.property.name} at line ${n.loc.start.line}`);
      }
    },
  });
  return s.toString();
}

try {
  const modules = [];
  for (const rel of known) {
    const text = fs.readFileSync(path.join(srcDir, rel), 'utf8');
    let code;
    if (rel.endsWith('.vue')) code = compileComponent(rel, text);
    else if (rel.endsWith('.js')) code = text;
    else fail(rel, 'only .vue and .js files are modules of the page');
    const out = path.join(outDir, 'app', outName(rel));
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, link(rel, code));
    modules.push(BASE + outName(rel));
  }
  const page = fs.readFileSync(indexHTML, 'utf8');
  const entry = page.indexOf('<script type="module"');
  if (entry < 0) fail(indexHTML, 'has no <script type="module"> to load the modules');
  const preload = [VUE_URL, ...modules.sort()].map((m) => `<link rel="modulepreload" href="${m}">\n`).join('');
  fs.writeFileSync(path.join(outDir, 'index.html'), page.slice(0, entry) + preload + page.slice(entry));
} catch (e) {
  if (!(e instanceof BuildError)) throw e;
  console.error('web: ' + e.message);
  process.exit(1);
}
