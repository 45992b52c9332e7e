// Turns the public crawler list (crawler-user-agents.json) into a C++ source
// with its patterns and the crawler families they belong to.
//
//   node crawler_list.mjs LIST.json IDS.tsv OUT.cpp   generate OUT.cpp
//   node crawler_list.mjs LIST.json IDS.tsv --update  give new families ids in IDS.tsv
//
// A family is the readable name of what a pattern matches in its own example
// agents ("AhrefsBot" for "Ahrefs(Bot|SiteAudit)"); patterns of one name (any
// letter case) share a family. Family ids are stored in databases, so they
// live in IDS.tsv, kept in the repository: a name keeps its id forever, a new
// name gets the next free one through --update, and a family the list drops
// keeps its line so its id is never given to another name.
import fs from 'node:fs';
import path from 'node:path';

// The first id of the list's families; the hand-made crawler table owns the
// ids below it.
const kFirstID = 1001;

// Patterns left out because they match ordinary browsers: skipped.tsv beside
// the ids file (pattern, tab, reason).
function readSkipped(file) {
  const skipped = new Map();
  if (!fs.existsSync(file)) return skipped;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const tab = line.indexOf('\t');
    if (tab <= 0) throw new Error(`${file}: bad line: ${line}`);
    skipped.set(line.slice(0, tab), line.slice(tab + 1));
  }
  return skipped;
}

// Patterns of the list narrowed because they also match ordinary browsers,
// while the crawler they name is worth keeping: narrowed.tsv beside the ids
// file (pattern, tab, the pattern used instead, tab, reason). The family is
// named from the list's own pattern, so it keeps its id.
function readNarrowed(file) {
  const narrowed = new Map();
  if (!fs.existsSync(file)) return narrowed;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const [pattern, instead, reason] = line.split('\t');
    if (!pattern || !instead || !reason) throw new Error(`${file}: bad line: ${line}`);
    narrowed.set(pattern, instead);
  }
  return narrowed;
}

// The group of a family on the crawler page, from the list's tags, the first
// that applies: what the crawler is for matters more than how it is made.
const kGroupOfTag = [
  ['ai-crawler', 'ai'],
  ['search-engine', 'search'],
  ['monitoring', 'monitor'],
  ['scanner', 'tool'],
  ['http-library', 'tool'],
  ['browser-automation', 'tool'],
  ['seo', 'seo'],
  ['social-preview', 'social'],
  ['feed-reader', 'feed'],
];

// The C++ enumerators of spider::Group.
const kGroupEnum = {
  search: 'kSearch',
  ai: 'kAI',
  seo: 'kSEO',
  social: 'kSocial',
  feed: 'kFeed',
  monitor: 'kMonitor',
  tool: 'kTool',
  other: 'kOther',
};

function groupOf(entry) {
  const tags = entry.tags || [];
  for (const [tag, group] of kGroupOfTag) if (tags.includes(tag)) return group;
  return 'other';
}

const trimEnds = (x) => x.replace(/^[\s/;:,.(\-_+]+|[\s/;:,.)\-_+!]+$/g, '');

// The longest literal run of a pattern, for patterns whose examples give no
// short readable match.
function literalName(pattern) {
  const s = pattern.replace(/\\([^dswDSWbB])/g, '$1');
  const runs = s
    .split(/[[\]()|*+?{}^$\\]/)
    .map(trimEnds)
    .filter((x) => /[A-Za-z]/.test(x));
  runs.sort((a, b) => b.length - a.length);
  return runs[0] || pattern;
}

function familyName(entry) {
  let re;
  try {
    re = new RegExp(entry.pattern);
  } catch {
    return literalName(entry.pattern);
  }
  // The first short match in the examples, preferring one spelt with capitals
  // ("ClaudeBot" rather than the "claudebot" of a mail address).
  let lower = '';
  for (const inst of entry.instances || []) {
    const m = re.exec(inst);
    if (!m) continue;
    // "Googlebot/2.1" -> "Googlebot": the version is not part of the name.
    const t = trimEnds(trimEnds(m[0]).replace(/\/[\d.]*$/, ''));
    if (t.length < 2 || t.length > 40 || !/[A-Za-z]/.test(t)) continue;
    if (/[A-Z]/.test(t)) return t;
    lower ||= t;
  }
  return lower || literalName(entry.pattern);
}

function readIDs(path) {
  const ids = new Map();  // lower-case name -> [id, name]
  if (!fs.existsSync(path)) return ids;
  for (const line of fs.readFileSync(path, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const [id, name] = line.split('\t');
    if (!/^\d+$/.test(id) || !name) throw new Error(`${path}: bad line: ${line}`);
    ids.set(name.toLowerCase(), [Number(id), name]);
  }
  return ids;
}

// A C++ string literal of any text: printable ASCII as it is, everything else
// as octal escapes (never followed by a digit that would extend them).
function cString(s) {
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(b);
    if (c === '"' || c === '\\') out += '\\' + c;
    else if (b >= 0x20 && b < 0x7f && c !== '?') out += c;
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

const [, , listPath, idsPath, outPath] = process.argv;
if (!listPath || !idsPath || !outPath) {
  console.error('usage: crawler_list.mjs LIST.json IDS.tsv OUT.cpp|--update');
  process.exit(2);
}
const list = JSON.parse(fs.readFileSync(listPath, 'utf8'));
const ids = readIDs(idsPath);
const kSkipped = readSkipped(path.join(path.dirname(idsPath), 'skipped.tsv'));
const kNarrowed = readNarrowed(path.join(path.dirname(idsPath), 'narrowed.tsv'));

const families = [];  // [key, name, group] in order of first appearance
const familyOf = new Map();
const patterns = [];  // [regex, family index]
for (const entry of list) {
  if (typeof entry.pattern !== 'string' || kSkipped.has(entry.pattern)) continue;
  const name = familyName(entry);
  const key = name.toLowerCase();
  if (!familyOf.has(key)) {
    familyOf.set(key, families.length);
    families.push([key, name, groupOf(entry)]);
  }
  patterns.push([kNarrowed.get(entry.pattern) ?? entry.pattern, familyOf.get(key)]);
}

const missing = families.filter(([key]) => !ids.has(key));
if (outPath === '--update') {
  let next = kFirstID;
  for (const [id] of ids.values()) next = Math.max(next, id + 1);
  const lines = missing.map(([, name]) => `${next++}\t${name}\n`);
  fs.appendFileSync(idsPath, lines.join(''));
  console.log(`${lines.length} new crawler families in ${idsPath}`);
  process.exit(0);
}
if (missing.length > 0) {
  console.error(
    `crawler list: ${missing.length} families have no id (${missing
      .slice(0, 5)
      .map(([, n]) => n)
      .join(', ')}...); run: node cmake/tools/crawler_list.mjs ${listPath} ${idsPath} --update`);
  process.exit(1);
}

let out = '// Generated by cmake/tools/crawler_list.mjs from the public crawler list. Do not edit.\n';
out += '#include "spider/long_tail.h"\n\nnamespace kestrovan::spider {\nnamespace {\n\n';
out += 'constexpr TailFamily kFamilies[] = {\n';
// The registry's spelling, so a name stays as stored when only its letter
// case changes in the list.
for (const [key, , group] of families) {
  const [id, name] = ids.get(key);
  out += `    {${id}, ${cString(name)}, Group::${kGroupEnum[group]}},\n`;
}
out += '};\n\nconstexpr TailPattern kPatterns[] = {\n';
for (const [re, f] of patterns) out += `    {${cString(re)}, ${f}},\n`;
out += '};\n\n}  // namespace\n\n';
out += 'std::span<const TailFamily> TailFamilies() { return kFamilies; }\n';
out += 'std::span<const TailPattern> TailPatterns() { return kPatterns; }\n\n';
out += '}  // namespace kestrovan::spider\n';
fs.writeFileSync(outPath, out);
