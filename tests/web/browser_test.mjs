// Browser tests of the web interface: Debian's chromium, driven by
// playwright-core, against the real `kestrovan serve` on 127.0.0.1 over a
// database filled by a real `replay -detail` of a generated log plus a few
// hostile lines. Prints one line per check and "N passed, N failed" at the
// end; exits 1 when a check failed. Figures (bytes, load times) are printed,
// never asserted. Screenshots go to --out.
//
// node browser_test.mjs --kestrovan BIN --loggen BIN --out DIR [--chromium PATH]

import { spawn, execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const KV = args.kestrovan, LOGGEN = args.loggen;
const OUT = args.out || path.join(os.tmpdir(), 'kv-web-artifacts');
const CHROMIUM = args.chromium || '/usr/bin/chromium';
fs.mkdirSync(OUT, { recursive: true });

// The server runs in a zone other than the browser's, so that times shown in
// the browser's zone would be visibly wrong.
const SERVER_TZ = 'Asia/Shanghai';
const BROWSER_TZ = 'America/New_York';
const SITE = 'www.example.com';
const PASSWORD = 'kestrel-pw-1';
const CANARY = '__kvCanary';
const HOSTILE_URI = `/x<img src=x onerror=window.${CANARY}=1><script>window.${CANARY}=5</script>`;
// Hosts are stored in lower case.
const HOSTILE_HOST = '<img src=x onerror=alert(6)>.evil';
const HOSTILE_UA = `<script>window.${CANARY}=2</script>Mozilla/5.0 <img src=x onerror=alert(3)>`;
const HOSTILE_REF = `https://evil.example/<img src=x onerror=window.${CANARY}=4>`;
const HOSTILE_ROWS = 90;
// A host of 200 characters without a break, and one whose right-to-left
// override shows it as "live.exe" where it is not isolated and made visible;
// the second one's requests carry an override in their URL too.
const LONG_HOST = 'long-' + 'x'.repeat(183) + '.example.com';
const RLO_HOST = '\u202eexe.evil';
const RLO_URI = '/invoice-\u202egnp.exe';
const RLO_ROWS = 3;
// [stored name, user agent, requests] of crawlers found only in the public list.
const LONG_TAIL = [
  ['Applebot', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)', 7],
  ['PetalBot', 'Mozilla/5.0 (Linux; Android 7.0;) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; PetalBot;+https://webmaster.petalsearch.com/site/petalbot)', 3],
];
const GOOGLEBOT = 'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)';

function zoneParts(ms, tz) {
  const f = new Intl.DateTimeFormat('en-CA', {
    timeZone: tz, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
    second: '2-digit', hourCycle: 'h23',
  });
  const p = Object.fromEntries(f.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return p;
}
function zoneDay(ms, tz) { const p = zoneParts(ms, tz); return `${p.year}-${p.month}-${p.day}`; }
function zoneDateTime(ms, tz) { const p = zoneParts(ms, tz); return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}`; }
function dayAdd(text, n) {
  const [y, m, d] = text.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + n)).toISOString().slice(0, 10);
}

// ---------------------------------------------------------------------------
// Checks.

let passed = 0, failed = 0;
let zoneKnown = false;
let server = null; // the serve process, ended on every way out
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok     ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAILED ${name}: ${e && e.stack ? e.stack.split('\n').slice(0, 4).join('\n        ') : e}`);
  }
}
function expect(cond, msg) { if (!cond) throw new Error(msg); }
function expectEq(a, b, msg) { if (a !== b) throw new Error(`${msg}: got ${JSON.stringify(a)}, want ${JSON.stringify(b)}`); }

// ---------------------------------------------------------------------------
// Data and server.

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-web-'));
const env = { ...process.env, TZ: SERVER_TZ };
const nowMs = Date.now();
const today = zoneDay(nowMs, SERVER_TZ);
const yesterday = dayAdd(today, -1);

function makeData() {
  const log = path.join(work, 'access.log');
  // JSON lines carry request times and request sizes, so every panel has data.
  execFileSync(LOGGEN, ['-n', '20000', '-format', 'json', '-days', '3', '-start', dayAdd(today, -2), '-o', log], { env });
  // The generator fills today to its end; a real log stops at now.
  const generated = fs.readFileSync(log, 'utf8').split('\n').filter((l) => l && Number(JSON.parse(l).msec) * 1000 <= nowMs);
  fs.writeFileSync(log, generated.join('\n') + '\n');
  // Hostile lines in the last minutes: three busy clients, so that they rank
  // among the day's addresses and referers, each request slow; and one line
  // whose host makes a site of its own.
  const lines = [];
  const line = (host, ip, t) => JSON.stringify({
    host, remote_addr: ip, method: 'GET', uri: HOSTILE_URI, status: 404, body_bytes_sent: 321, req_length: 120,
    take_time: 1.5, msec: (t / 1000).toFixed(3), referer: HOSTILE_REF, user_agent: HOSTILE_UA,
  });
  for (let i = 0; i < HOSTILE_ROWS; i++) lines.push(line(SITE, `203.0.113.${7 + (i % 3)}`, nowMs - 120000 - i * 5000));
  lines.push(line(HOSTILE_HOST, '203.0.113.99', nowMs - 60000));
  lines.push(line(LONG_HOST, '203.0.113.98', nowMs - 60000));
  for (let i = 0; i < RLO_ROWS; i++) {
    lines.push(JSON.stringify({
      host: RLO_HOST, remote_addr: '203.0.113.97', method: 'GET', uri: RLO_URI, status: 200, body_bytes_sent: 100,
      req_length: 80, take_time: 0.01, msec: ((nowMs - 60000 - i * 1000) / 1000).toFixed(3), referer: '-', user_agent: 'Mozilla/5.0',
    }));
  }
  // Crawlers of the public list, known by their family's name only.
  const crawler = (ua, ip, t) => JSON.stringify({
    host: SITE, remote_addr: ip, method: 'GET', uri: '/robots.txt', status: 200, body_bytes_sent: 100,
    req_length: 80, take_time: 0.01, msec: (t / 1000).toFixed(3), referer: '-', user_agent: ua,
  });
  for (const [name, ua, n] of LONG_TAIL) {
    for (let i = 0; i < n; i++) lines.push(crawler(ua, `17.58.0.${i + 1}`, nowMs - 90000 - i * 1000));
  }
  fs.appendFileSync(log, lines.join('\n') + '\n');
  execFileSync(KV, ['replay', '-detail', '-route', '-site', SITE, '-db', path.join(work, 'kv.db'), log], { env, stdio: ['ignore', 'ignore', 'pipe'] });
}

function sqlInt(sql) {
  try {
    return Number(execFileSync('sqlite3', [path.join(work, 'kv.db'), sql], { encoding: 'utf8' }).trim()) || 0;
  } catch (e) {
    return 0;
  }
}

// A port on 127.0.0.1 free a moment ago for both UDP and TCP (dnsmasq takes both).
async function freeDNSPort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const s = dgram.createSocket('udp4');
      s.on('error', reject);
      s.bind(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const tcpFree = await new Promise((resolve) => {
      const t = net.createServer();
      t.once('error', () => resolve(false));
      t.listen(port, '127.0.0.1', () => t.close(() => resolve(true)));
    });
    if (tcpFree) return port;
  }
}

// dnsmasq on 127.0.0.1 answering only from `hosts` and `ptr` (reverse-only
// records); resolves to { proc, port } once it has started. Another process
// may take the chosen port first: then a new one is tried.
async function startDNS(hosts, ptr) {
  for (let attempt = 0; ; attempt++) {
    const port = await freeDNSPort();
    const proc = spawn('/usr/sbin/dnsmasq', ['--keep-in-foreground', '--conf-file=/dev/null', '--no-resolv', '--no-hosts',
      `--addn-hosts=${hosts}`, '--listen-address=127.0.0.1', '--bind-interfaces', `--port=${port}`, '--user=root',
      '--group=root', '--pid-file=', '--log-facility=-', '--local=/arpa/', '--local=/com/', ...ptr.map((p) => `--ptr-record=${p}`)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
    try {
      await stderrSeen(proc, 'started');
      return { proc, port };
    } catch (e) {
      if (attempt >= 4 || !String(e.message).includes('Address already in use')) throw e;
    }
  }
}

// Resolves once `proc` has written `needle` to standard error; rejects when
// it exits first.
function stderrSeen(proc, needle) {
  return new Promise((resolve, reject) => {
    let text = '';
    proc.stderr.on('data', (d) => { text += d; if (text.includes(needle)) resolve(); });
    proc.on('exit', (code) => reject(new Error(`${proc.spawnargs[0]} exited with ${code}: ${text}`)));
  });
}

// Googlebot claims checked the way `tail` checks them in production, by
// reverse and forward DNS, here against a local dnsmasq: 66.249.66.1 is
// Google's (its name leads back to it), 203.0.113.7 claims the same name
// without it leading back. Requests are added until a fake verdict is stored
// (ingestion never waits for DNS, so the first ones count as genuine). False
// when dnsmasq is not installed.
async function addVerifiedCrawlers() {
  if (!fs.existsSync('/usr/sbin/dnsmasq')) {
    console.log('note: dnsmasq is not installed (scripts/setup.sh --test): no fake crawlers in the data');
    return false;
  }
  const hosts = path.join(work, 'dns-hosts');
  fs.writeFileSync(hosts, '66.249.66.1 crawl-66-249-66-1.googlebot.com\n');
  const { proc: dns, port } = await startDNS(hosts, ['7.113.0.203.in-addr.arpa,crawl-66-249-66-1.googlebot.com']);
  const log = path.join(work, 'crawlers.log');
  fs.writeFileSync(log, '');
  let tail = null, tailExit = null, tailErr = '';
  try {
    tail = spawn(KV, ['tail', '-db', path.join(work, 'kv.db'), '-detail=false', '-dns', `127.0.0.1:${port}`, log],
      { env, stdio: ['ignore', 'ignore', 'pipe'] });
    tail.stderr.on('data', (d) => { tailErr += d; });
    tailExit = new Promise((resolve) => tail.on('exit', resolve));
    const line = (ip) => JSON.stringify({
      host: SITE, remote_addr: ip, method: 'GET', uri: '/robots.txt', status: 200, body_bytes_sent: 100,
      req_length: 80, take_time: 0.01, msec: (Date.now() / 1000).toFixed(3), referer: '-', user_agent: GOOGLEBOT,
    });
    const deadline = Date.now() + 120000;
    while (sqlInt('SELECT COALESCE(SUM(fake), 0) FROM dim_spider WHERE spider_id = 2') === 0) {
      if (Date.now() > deadline) throw new Error(`tail stored no fake crawler verdict within two minutes: ${tailErr}`);
      fs.appendFileSync(log, line('66.249.66.1') + '\n' + line('203.0.113.7') + '\n');
      await new Promise((r) => setTimeout(r, 500));
    }
  } finally {
    if (tail) {
      tail.kill('SIGTERM');
      const code = await tailExit;
      if (code !== 0) throw new Error(`tail exited with ${code}: ${tailErr}`);
    }
    dns.kill('SIGTERM');
  }
  return true;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

// Starts serve (on the test database unless told another) and resolves once
// its port answers the health check.
async function startServer(db) {
  const port = await freePort();
  const proc = spawn(KV, ['serve', '-db', db || path.join(work, 'kv.db'), '-addr', `127.0.0.1:${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const base = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  for (;;) {
    const r = await Promise.race([
      fetch(base + '/api/health').then((x) => x.ok, () => false),
      exited.then((code) => { throw new Error(`serve exited with ${code}: ${stderr}`); }),
    ]);
    if (r) break;
    await new Promise((res) => setTimeout(res, 50));
  }
  return { proc, base };
}

// ---------------------------------------------------------------------------
// Browser helpers.

// Console errors, page errors, dialogs and policy violations are collected per
// page; a check that expects an error (a 401, a 403) says so.
function watch(page, bag) {
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = (m.location() && m.location().url) || '';
    if (url.endsWith('/favicon.ico')) return;
    if (bag.allow && bag.allow.test(m.text() + ' ' + url)) return;
    bag.errors.push(m.text() + (url ? ' @ ' + url : ''));
  });
  page.on('pageerror', (e) => bag.errors.push('pageerror: ' + e.message));
  page.on('dialog', (d) => { bag.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
}

async function newPage(browser, bag, opts) {
  const ctx = await browser.newContext(Object.assign({ viewport: { width: 1440, height: 900 }, timezoneId: BROWSER_TZ, acceptDownloads: true }, opts || {}));
  await ctx.exposeBinding('__kvCSP', (_src, v) => bag.csp.push(v));
  await ctx.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__kvCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  const page = await ctx.newPage();
  watch(page, bag);
  // A wait that times out names what it waited for.
  const wait = page.waitForFunction.bind(page);
  page.waitForFunction = async (fn, arg, o) => {
    try {
      return await wait(fn, arg, o);
    } catch (e) {
      throw new Error(`${e.message.split('\n')[0]} waiting for ${String(fn).replace(/\s+/g, ' ').slice(0, 200)} (${JSON.stringify(arg === undefined ? null : arg).slice(0, 120)})`);
    }
  };
  return { ctx, page };
}

function newBag() { return { errors: [], dialogs: [], csp: [], allow: null }; }
function expectClean(bag, what) {
  const errors = bag.errors.splice(0), csp = bag.csp.splice(0), dialogs = bag.dialogs.splice(0);
  expect(!errors.length, `${what}: console errors: ${errors.join(' | ')}`);
  expect(!csp.length, `${what}: policy violations: ${csp.join(' | ')}`);
  expect(!dialogs.length, `${what}: dialogs: ${dialogs.join(' | ')}`);
}

// The trend chart of the overview has drawn a series with data.
const TREND_DRAWN = () => {
  const el = document.getElementById('ch-trend');
  const c = el && window.echarts && echarts.getInstanceByDom(el);
  if (!c) return false;
  const o = c.getOption();
  return o.series && o.series.length && o.series[0].data.length > 0 ? performance.now() : false;
};

// The lines of a chart by name: a line drawn in parts (the finished slots
// solid, the running one dashed) is one line; its values are the parts'
// values merged; dashed: the indexes the dashed part draws.
async function chartLines(page, id) {
  return page.evaluate((id) => {
    const el = document.getElementById(id);
    const c = el && echarts.getInstanceByDom(el);
    if (!c) return null;
    const byName = new Map();
    for (const s of c.getOption().series) {
      const vals = s.data.map((d) => (d !== null && typeof d === 'object' ? d.value : d));
      const l = byName.get(s.name) || { name: s.name, n: vals.length, values: vals.map(() => null), dashed: [], parts: 0 };
      l.parts++;
      vals.forEach((v, i) => { if (v !== null && v !== undefined && l.values[i] === null) l.values[i] = v; });
      if (l.parts > 1) {
        vals.forEach((v, i) => { if (v !== null && v !== undefined) l.dashed.push(i); });
      }
      byName.set(s.name, l);
    }
    return [...byName.values()];
  }, id);
}

async function chartSeries(page, id) {
  return page.evaluate((id) => {
    const el = document.getElementById(id);
    const c = el && echarts.getInstanceByDom(el);
    return c ? c.getOption().series.map((s) => ({ name: s.name, n: s.data.length, data: s.data })) : null;
  }, id);
}

async function login(page, pw) {
  await page.fill('#pw', pw);
  await page.click('#login-btn');
}

async function menu(page, key) {
  await page.click(`#menu a[data-page=${key}]`);
  await page.waitForSelector(`#page-${key}`);
}

// Whether an element's text runs the right way: true when the first letter
// of `needle` in the element (a handle) is drawn left of its last one, as a
// right-to-left override does not; else what was found.
async function drawnInOrder(handle, needle) {
  if (!handle) return 'element not found';
  return handle.evaluate((el, needle) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf(needle);
      if (i < 0) continue;
      const rect = (at) => { const r = document.createRange(); r.setStart(n, at); r.setEnd(n, at + 1); return r.getBoundingClientRect(); };
      const first = rect(i), last = rect(i + needle.length - 1);
      return first.left < last.left ? true : `"${needle}" drawn right to left (${first.left} > ${last.left})`;
    }
    return `no text "${needle}" in ${JSON.stringify(el.textContent)}`;
  }, needle);
}

// The page's width against the window's, and what the view hides sideways.
async function widthProblems(page, what) {
  return page.evaluate((what) => {
    const out = [];
    const w = window.innerWidth;
    if (document.documentElement.scrollWidth > w) out.push(`${what}: page ${document.documentElement.scrollWidth} px wide in a ${w} px window`);
    return out;
  }, what);
}

async function rowCount(page, sel) {
  return page.$$eval(sel, (rows) => rows.filter((r) => !r.querySelector('td.empty')).length);
}

async function shots(page, name, widths) {
  for (const w of widths || [1440, 390]) {
    await page.setViewportSize({ width: w, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(OUT, `${name}-${w}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

// What shows that a page has its data.
const PAGE_READY = {
  overview: ['#ov-sites .site-link', '#ch-trend canvas', '#ch-perf canvas', '#ch-traffic canvas', '#ch-status canvas'],
  site: ['#site-uris tbody td.cut', '#ch-site-trend canvas', '#ch-site-browser canvas'],
  logs: ['#log-table tbody td.cut'],
  visitor: ['#vis-ips tbody td.r', '#vis-sessions tbody td.r', '#ch-vis-browser canvas'],
  spider: ['#spider-list tbody td.r', '#ch-spider canvas'],
  missing: ['#missing-list tbody td.r', '#slow-list tbody td'],
  setting: ['#alias-panel .alias-in', '#sys-panel td'],
};

async function waitReady(page, key) {
  for (const sel of PAGE_READY[key]) await page.waitForSelector(sel, { timeout: 15000 });
}

// CPU seconds used so far by the browser and all its processes: what the
// page costs, whatever else keeps the machine busy (clock ticks of 10 ms).
function browserCPU(rootPid) {
  const procs = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(name), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch (e) { /* gone meanwhile */ }
  }
  let total = 0;
  const within = (pid) => { for (let p = pid, n = 0; p > 1 && n < 64; p = (procs.get(p) || {}).ppid, n++) if (p === rootPid) return true; return false; };
  for (const [pid, x] of procs) if (within(pid)) total += x.ticks;
  return total / 100;
}

// The pid of this process's child whose command name matches.
function childNamed(re) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === process.pid && re.test(comm)) return Number(name);
    } catch (e) { /* gone meanwhile */ }
  }
  return -1;
}

async function taskSeconds(cdp) {
  const r = await cdp.send('Performance.getMetrics').catch(() => ({ metrics: [] }));
  const m = r.metrics.find((x) => x.name === 'TaskDuration');
  return m ? m.value : 0;
}

// ---------------------------------------------------------------------------

async function main() {
  makeData();
  const fakeCrawlers = await addVerifiedCrawlers();
  const { proc, base } = await startServer();
  server = proc;
  // Times are shown in the server's zone once the session reports its offset.
  const session = await (await fetch(base + '/api/session')).json();
  zoneKnown = typeof session.utc_offset === 'number';
  if (!zoneKnown) console.log('note: /api/session reports no utc_offset; times are checked in the browser zone only');
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const figures = [];
  const browserPid = childNamed(/^chrom/);
  try {
    const bag = newBag();
    const { ctx, page } = await newPage(browser, bag);

    await check('first run shows the password card with two fields and lands in the app after setting it', async () => {
      await page.goto(base + '/');
      await page.waitForSelector('#pw2');
      expectEq((await page.textContent('.hint')).trim(), '首次使用，请设置访问密码（至少 6 位）', 'hint');
      expectEq((await page.textContent('#login-btn')).trim(), '设置并登录', 'button');
      await shots(page, 'first-run');
      await page.fill('#pw', PASSWORD);
      await page.fill('#pw2', PASSWORD + 'x');
      await page.click('#login-btn');
      await page.waitForFunction(() => document.querySelector('#login-err').textContent === '两次输入不一致');
      await page.fill('#pw2', PASSWORD);
      await page.press('#pw2', 'Enter');
      await page.waitForSelector('#menu');
      await page.waitForFunction(TREND_DRAWN, null, { timeout: 15000 });
      expectClean(bag, 'first run');
    });

    await check('formatting rules', async () => {
      const got = await page.evaluate(() => {
        const f = window.kvFormat;
        return {
          num: [f.fmtNum(1234567), f.fmtNum(''), f.fmtNum(undefined), f.fmtNum('12')],
          bytes: [f.fmtBytes(1023), f.fmtBytes(1024), f.fmtBytes(100 * 1024), f.fmtBytes(1536), f.fmtBytes(150000), f.fmtBytes(5 * 1073741824)],
          ts: [f.fmtTs(999999), f.fmtTs(0), f.fmtTs(undefined), f.fmtTs(1741327509)],
          status: [f.statusClass(200), f.statusClass(304), f.statusClass(404), f.statusClass(502)],
          dates: [f.dateAdd('2024-03-01', -1), f.dateAdd('2024-12-31', 1), f.dayDiff('2024-02-28', '2024-03-01')],
          gran: [f.granText('minute'), f.granText('hour'), f.granText('day'), f.granText('x')],
          pbytes: [f.periodBytes(1000), f.periodBytes(1536), f.periodBytes(3 * 1048576), f.periodBytes(2 * 1073741824)],
          distinct: [f.fmtDistinct({ uv: 5154 }, 'uv'), f.fmtDistinct({ uv: 5154, distinct: { uv: 'exact' } }, 'uv'),
            f.fmtDistinct({ ip: 153251, distinct: { ip: 'approx' } }, 'ip'), f.fmtDistinct({ ip: 12, distinct: { uv: 'approx', ip: 'lower' } }, 'ip'), f.fmtDistinct(null, 'uv')],
          text: [f.textOf('\u202eexe.evil'), f.textOf(undefined), f.textOf(7), f.textOf('a\u200fb\u2066c\u2069')],
        };
      });
      expectEq(JSON.stringify(got.num), JSON.stringify(['1,234,567', '0', '0', '12']), 'fmtNum');
      expectEq(JSON.stringify(got.bytes), JSON.stringify(['1023 B', '1.0 KB', '100 KB', '1.5 KB', '146 KB', '5.0 GB']), 'fmtBytes');
      // 1741327509 is 2025-03-07 14:05:09 in the server's zone (+08:00), not the browser's.
      if (zoneKnown) expectEq(JSON.stringify(got.ts), JSON.stringify([999999, 0, '', '2025-03-07 14:05:09']), 'fmtTs');
      else expectEq(JSON.stringify(got.ts.slice(0, 3)), JSON.stringify([999999, 0, '']), 'fmtTs');
      expectEq(JSON.stringify(got.status), JSON.stringify(['green', 'muted', 'orange', 'red']), 'statusClass');
      expectEq(JSON.stringify(got.dates), JSON.stringify(['2024-02-29', '2025-01-01', 2]), 'dateAdd/dayDiff');
      expectEq(JSON.stringify(got.gran), JSON.stringify(['按分钟', '按小时', '按天', '按天']), 'granText');
      expectEq(JSON.stringify(got.pbytes), JSON.stringify(['1000 B', '1.5 KB', '3.00 MB', '2.00 GB']), 'period bytes');
      expectEq(JSON.stringify(got.distinct), JSON.stringify(['5,154', '5,154', '≈153,251', '≥12', '0']), 'distinct counts: ≈ an estimate, ≥ a lower bound');
      expectEq(JSON.stringify(got.text), JSON.stringify(['[U+202E]exe.evil', '', '7', 'a[U+200F]b[U+2066]c[U+2069]']), 'log texts: bidi controls shown as their code');
    });

    await check('chart slots: every slot of the span, 0 without data, none after now, the running one marked; a comparison paired by place', async () => {
      // [case, points, comparison points, granularity, from, to, comparison from, now, want]
      const pt = (date, hour, minute, request) => ({ date, hour, minute, request });
      const cases = [
        ['a day by hours, finished: 24 slots, gaps 0', [pt('2025-03-07', 0, 0, 5), pt('2025-03-07', 23, 0, 7)], [], 'hour', '2025-03-07', '2025-03-07', '',
          { date: '2025-03-09', minute: 600 }, { n: 24, open: -1, first: [5, 0, 0], last: 7, label: '03-07 01:00' }],
        ['today by hours at 10:37: up to 10:00, which is running', [pt('2025-03-08', 9, 0, 3), pt('2025-03-08', 10, 0, 1)], [], 'hour', '2025-03-08', '2025-03-08', '',
          { date: '2025-03-08', minute: 637 }, { n: 11, open: 10, first: [0, 0, 0], last: 1, label: '03-08 01:00' }],
        ['today by minutes at 00:04: five slots', [pt('2025-03-08', 0, 2, 9)], [], 'minute', '2025-03-08', '2025-03-08', '',
          { date: '2025-03-08', minute: 4 }, { n: 5, open: 4, first: [0, 0, 9], last: 0, label: '00:01' }],
        ['a past day by minutes: 1440 slots', [pt('2025-03-01', 12, 30, 2)], [], 'minute', '2025-03-01', '2025-03-01', '',
          { date: '2025-03-08', minute: 4 }, { n: 1440, open: -1, first: [0, 0, 0], last: 0, label: '03-01 00:01' }],
        ['7 days by day ending today: today is running', [pt('2025-03-02', 0, 0, 4), pt('2025-03-08', 0, 0, 1)], [], 'day', '2025-03-02', '2025-03-08', '',
          { date: '2025-03-08', minute: 700 }, { n: 7, open: 6, first: [4, 0, 0], last: 1, label: '2025-03-03' }],
        ['a span after now has no slots', [], [], 'day', '2025-03-09', '2025-03-10', '',
          { date: '2025-03-08', minute: 700 }, { n: 0, open: -1, first: [], last: undefined, label: undefined }],
        ['a point after now (a clock ahead) is drawn, nothing marked', [pt('2025-03-08', 12, 0, 6)], [], 'hour', '2025-03-08', '2025-03-08', '',
          { date: '2025-03-08', minute: 637 }, { n: 13, open: -1, first: [0, 0, 0], last: 6, label: '03-08 01:00' }],
      ];
      const got = await page.evaluate((cases) => cases.map(([, pts, cmp, gran, from, to, cmpFrom, now]) => {
        const s = window.kvFormat.slotSeries(pts, cmp, gran, from, to, cmpFrom, now);
        const v = window.kvFormat.valuesOf(s.main, 'request');
        return { n: v.length, open: s.open, first: v.slice(0, 3), last: v[v.length - 1], label: s.labels[1] };
      }), cases);
      cases.forEach(([name, , , , , , , , want], i) => expectEq(JSON.stringify(got[i]), JSON.stringify(want), name));
      // The comparison day lacks 10:01, the main day 10:00: both lines keep their places.
      const paired = await page.evaluate(() => {
        const p = (date, hour, minute, request) => ({ date, hour, minute, request });
        const s = window.kvFormat.slotSeries([p('2025-03-08', 10, 1, 2)], [p('2025-03-07', 10, 0, 10), p('2025-03-07', 10, 2, 30)],
          'minute', '2025-03-08', '2025-03-08', '2025-03-07', { date: '2025-03-08', minute: 602 });
        return { a: window.kvFormat.valuesOf(s.main, 'request').slice(600), b: window.kvFormat.valuesOf(s.cmp, 'request').slice(600) };
      });
      expectEq(JSON.stringify(paired), JSON.stringify({ a: [0, 2, 0], b: [10, 0, 30] }), 'comparison paired by minute of the day');
      expectEq(await page.evaluate(() => [1, 2, 7, 30].map((d) => window.kvFormat.compareText('prevday', d)).concat(window.kvFormat.compareText('prevweek', 7)).join('|')),
        '前一天|前 2 天|前 7 天|前 30 天|上周同期', 'comparison names');
    });

    await check('logout shows the login card; a wrong password is refused; the right one logs in', async () => {
      await page.click('#logout');
      await page.waitForSelector('#pw');
      expect(!(await page.$('#pw2')), 'no second field after the first run');
      expectEq((await page.textContent('.hint')).trim(), '请输入访问密码', 'hint');
      bag.allow = /403|Forbidden/;
      await login(page, 'wrong-password');
      await page.waitForFunction(() => document.querySelector('#login-err').textContent === '密码不正确');
      bag.allow = null;
      await login(page, PASSWORD);
      await page.waitForSelector('#menu');
      await page.waitForFunction(TREND_DRAWN, null, { timeout: 15000 });
      expectClean(bag, 'login');
    });

    await check('every menu page renders its panels with data, without console errors or policy violations', async () => {
      const bad = [];
      for (const key of Object.keys(PAGE_READY)) {
        try {
          await menu(page, key);
          await waitReady(page, key);
          expectEq(new URL(page.url()).hash, '#' + key, 'address hash');
        } catch (e) {
          bad.push(`${key}: ${e.message.split('\n')[0]}`);
        }
        await shots(page, key);
      }
      expect(!bad.length, bad.join('; '));
      expectClean(bag, 'menu pages');
    });

    await check('overview range keys, granularity, comparison boxes and the chart/list switch', async () => {
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      const label = () => page.textContent('#ov-range-label');
      expect((await label()).includes('按天'), '30 days start by day: ' + await label());
      await page.click('#ov-keys a[data-key=today]');
      // A single day is shown by hours; minutes on request.
      await page.waitForFunction((t) => document.querySelector('#ov-range-label').textContent.startsWith(`${t} ~ ${t}（按小时`), today);
      await page.click('#ov-gran a[data-key=minute]');
      await page.waitForFunction(() => document.querySelector('#ov-range-label').textContent.includes('按分钟'));
      await page.click('#ov-gran a[data-key=auto]');
      await page.waitForFunction(() => document.querySelector('#ov-range-label').textContent.includes('按小时'));
      await page.check('#ov-cmp-day');
      await page.waitForFunction(() => document.querySelector('#ov-range-label').textContent.includes('对比前一天'));
      let s = await chartLines(page, 'ch-trend');
      expectEq(s.length, 2, 'two lines with a comparison');
      expectEq(s[1].name, '前一天', 'comparison line name');
      expectEq(s[0].n, s[1].n, 'both lines on the same slots');
      await page.check('#ov-cmp-week');
      await page.waitForFunction(() => document.querySelector('#ov-range-label').textContent.includes('对比上周同期'));
      expect(!(await page.isChecked('#ov-cmp-day')), 'checking one box unchecks the other');
      await page.uncheck('#ov-cmp-week');
      await page.waitForFunction(() => !document.querySelector('#ov-range-label').textContent.includes('对比'));
      s = await chartLines(page, 'ch-trend');
      expectEq(s.length, 1, 'one line without comparison');
      await page.click('#ov-view a[data-key=list]');
      await page.waitForFunction(() => /（按小时）$/.test(document.querySelector('#ov-range-label').textContent));
      expectEq(await rowCount(page, '#ov-trend tbody tr'), 24, 'hour rows of one day');
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#ov-trend .p-count .btn')]);
      expectEq(dl.suggestedFilename(), 'kestrovan-列表-hour.csv', 'list CSV name');
      const csv = fs.readFileSync(await dl.path(), 'utf8');
      expect(csv.startsWith('\ufeff时段,浏览量(PV),访问量(UV),IP数,流量(字节)'), 'CSV heading: ' + csv.slice(0, 60));
      expectEq(csv.split('\r\n').length, 26, 'heading, 24 hours and the total');
      await page.click('#ov-view a[data-key=chart]');
      await page.waitForFunction(TREND_DRAWN);
      // Tooltips are drawn on hover; they must stay within the page's policy.
      for (const id of ['#ch-trend', '#ch-perf', '#ch-traffic', '#ch-status']) {
        const box = await (await page.$(id)).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2 + 5);
      }
      expectClean(bag, 'overview controls');
    });

    await check('charts: every slot up to now drawn (0 without data), the running slot dashed, hours for a day and minutes on request', async () => {
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      const nowMinute = () => { const p = zoneParts(Date.now(), SERVER_TZ); return Number(p.hour) * 60 + Number(p.minute); };
      const within = (n, before, after, what) => expect(n >= before && n <= after, `${what}: ${n} slots, want ${before}..${after}`);
      // Today by hours: one slot per hour up to the current one, which is dashed.
      await page.click('#ov-keys a[data-key=today]');
      await page.waitForFunction(() => /（按小时/.test(document.querySelector('#ov-range-label').textContent));
      let m0 = nowMinute();
      await page.waitForFunction(TREND_DRAWN);
      let [pv] = await chartLines(page, 'ch-trend');
      within(pv.n, Math.floor(m0 / 60) + 1, Math.floor(nowMinute() / 60) + 1, 'hours of today');
      expectEq(JSON.stringify(pv.dashed), JSON.stringify([pv.n - 2, pv.n - 1].filter((i) => i >= 0)), 'the running hour dashed from the last finished one');
      expect(pv.values.every((v) => typeof v === 'number'), 'every hour has a value');
      for (const id of ['ch-perf', 'ch-traffic']) {
        const lines = await chartLines(page, id);
        expect(lines.every((l) => l.n === pv.n && l.dashed.length > 0), `${id}: the same slots, the running one dashed`);
      }
      // Minutes on request: every minute of today up to now, 0 where the API has no point.
      m0 = nowMinute();
      const [resp] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/api/range?') && r.url().includes('granularity=minute')),
        page.click('#ov-gran a[data-key=minute]'),
      ]);
      const api = await resp.json();
      await page.waitForFunction(() => /（按分钟/.test(document.querySelector('#ov-range-label').textContent));
      [pv] = await chartLines(page, 'ch-trend');
      within(pv.n, m0 + 1, nowMinute() + 1, 'minutes of today');
      const byMinute = new Map(api.points.map((p) => [p.hour * 60 + p.minute, p.pv]));
      const wrong = pv.values.map((v, i) => [i, v]).filter(([i, v]) => v !== (byMinute.get(i) || 0));
      expect(!wrong.length, 'minute values as the API has them, 0 elsewhere: ' + JSON.stringify(wrong.slice(0, 5)));
      await page.click('#ov-gran a[data-key=auto]');
      // Yesterday is over: 24 hours, nothing dashed.
      await page.click('#ov-keys a[data-key=yesterday]');
      await page.waitForFunction((y) => document.querySelector('#ov-range-label').textContent.startsWith(`${y} ~ ${y}（按小时`), yesterday);
      [pv] = await chartLines(page, 'ch-trend');
      expectEq(pv.n, 24, 'hours of yesterday');
      expectEq(pv.dashed.length, 0, 'nothing dashed on a finished day');
      // 30 days by day: today, the last slot, dashed rather than drawn as a drop.
      await page.click('#ov-keys a[data-key="30"]');
      await page.waitForFunction(() => /（按天/.test(document.querySelector('#ov-range-label').textContent));
      [pv] = await chartLines(page, 'ch-trend');
      expectEq(pv.n, 30, 'days of 30 days');
      expectEq(JSON.stringify(pv.dashed), JSON.stringify([28, 29]), 'today dashed');
      expect(pv.values.slice(0, 26).every((v) => v === 0), 'days before the sample drawn as 0');
      await shots(page, 'chart-30-days');
      expectClean(bag, 'chart slots');
    });

    await check('comparison labels name the span they compare with; cards show their change when the API gives it', async () => {
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      await page.click('#ov-keys a[data-key="7"]');
      await page.waitForFunction(() => document.querySelector('#ov-cmp-day').parentElement.textContent.trim() === '前 7 天');
      const [resp] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/api/range?') && r.url().includes('compare=prevday')),
        page.check('#ov-cmp-day'),
      ]);
      const d = await resp.json();
      await page.waitForFunction(() => document.querySelector('#ov-range-label').textContent.includes('对比前 7 天'));
      expect((await page.textContent('#ov-range-label')).includes(`${d.compare.from} ~ ${d.compare.to}`), 'the compared dates in the label');
      const lines = await chartLines(page, 'ch-trend');
      expectEq(lines.map((l) => l.name).join('|'), 'PV|前 7 天', 'line names');
      const changes = await page.$$eval('#ov-cards .c-d', (els) => els.map((e) => e.textContent.trim()));
      if (d.summary && d.summary.change) {
        const want = d.summary.change.pv;
        if (want !== null && want !== undefined) expectEq(changes[0], `较前 7 天 ${want > 0 ? '+' : ''}${want}%`, 'PV card change');
      } else {
        expectEq(changes.length, 0, 'no change shown without one from the API');
      }
      await shots(page, 'compare-7-days');
      await page.uncheck('#ov-cmp-day');
      await page.waitForFunction(() => !document.querySelector('#ov-range-label').textContent.includes('对比'));
      expectEq((await page.$$('#ov-cards .c-d')).length, 0, 'no change without a comparison');
      await page.click('#ov-keys a[data-key="30"]');
      await page.waitForFunction(TREND_DRAWN);
      expectClean(bag, 'comparison labels');
    });

    await check('labels: PV only where it is pv, 页面请求 where a table shows page requests; no notes for developers', async () => {
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      const heads = (sel) => page.$$eval(sel, (ths) => ths.map((t) => t.textContent.trim()));
      const topPages = await page.$$eval('#page-overview .panel', (ps) => {
        const p = ps.find((x) => x.querySelector('h3') && x.querySelector('h3').textContent.includes('访问最多的页面'));
        return [...p.querySelectorAll('thead th')].map((t) => t.textContent.trim());
      });
      expectEq(topPages.join('|'), 'URL|页面请求|请求', 'top pages');
      const notes = ['点列头排序', '截图', '对标', '口径一致'];
      let text = await page.textContent('#main');
      for (const n of notes) expect(!text.includes(n), `overview says "${n}"`);
      await menu(page, 'site');
      await waitReady(page, 'site');
      expectEq((await heads('#site-uris thead th')).slice(0, 3).join('|'), 'URL|请求|页面请求', 'URL ranking');
      expect(!(await heads('#site-uris thead th')).includes('PV'), 'no PV column in the URL ranking');
      expectEq(await page.textContent('#uri-order a[data-key=pv]'), '页面请求', 'order button');
      const hours = await page.$$eval('#page-site .panel', (ps) => {
        const p = ps.find((x) => x.querySelector('h3') && x.querySelector('h3').textContent.includes('24 小时'));
        return [...p.querySelectorAll('thead th')].map((t) => t.textContent.trim());
      });
      expectEq(hours.join('|'), '时段|请求|页面请求|蜘蛛|慢', 'hour table');
      text = await page.textContent('#main');
      for (const n of notes) expect(!text.includes(n), `site page says "${n}"`);
      await menu(page, 'visitor');
      await waitReady(page, 'visitor');
      expectEq((await heads('#vis-ips thead th')).slice(0, 3).join('|'), 'IP|请求|页面请求', 'address list');
      text = await page.textContent('#main');
      for (const n of notes) expect(!text.includes(n), `visitor page says "${n}"`);
    });

    await check('a day without detail shows the API\'s note', async () => {
      const day = '2020-01-01';
      const note = (await page.evaluate((d) => fetch(`/api/logs?site_id=1&date=${d}`).then((r) => r.json()), day)).note;
      expect(note, 'the API has a note for a day without detail');
      const b4 = newBag();
      const { ctx: c4, page: p4 } = await newPage(browser, b4);
      await c4.addCookies(await ctx.cookies());
      await p4.goto(`${base}/?site=1&date=${day}#logs`);
      await p4.waitForSelector('#page-logs');
      await p4.waitForFunction((n) => document.querySelector('#log-table tbody td.empty').textContent === n, note);
      expectClean(b4, 'no detail');
      await c4.close();
    });

    await check('overview figure cards add up the chosen period only (yesterday is not today)', async () => {
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      const ov = await page.evaluate(() => fetch('/api/overview?days=3').then((r) => r.json()));
      const row = (d) => ov.series.find((r) => r.date_str === d) || {};
      await page.click('#ov-keys a[data-key=yesterday]');
      const want = Number(row(yesterday).pv || 0).toLocaleString('en-US');
      await page.waitForFunction((w) => document.querySelector('#ov-cards .card .c-v').textContent === w, want);
      await page.click('#ov-keys a[data-key=today]');
      const wantT = Number(row(today).pv || 0).toLocaleString('en-US');
      await page.waitForFunction((w) => document.querySelector('#ov-cards .card .c-v').textContent === w, wantT);
      expect(want !== wantT, 'yesterday and today differ in the sample');
      await page.click('#ov-keys a[data-key="30"]');
      await page.waitForFunction(TREND_DRAWN);
    });

    await check('site page: order buttons and search reload the URL ranking; a one-day range selects its day', async () => {
      await menu(page, 'site');
      await waitReady(page, 'site');
      for (const o of ['pv', 'sent_bytes', 'ip', 'take', 'request']) {
        const [resp] = await Promise.all([
          page.waitForResponse((r) => r.url().includes('/uris?') && r.url().includes('order=' + o)),
          page.click(`#uri-order a[data-key=${o}]`),
        ]);
        expect(resp.ok(), 'uris reply');
        await page.waitForSelector(`#uri-order a.on[data-key=${o}]`);
      }
      await page.fill('#uri-kw', 'news');
      await Promise.all([page.waitForResponse((r) => r.url().includes('kw=news')), page.press('#uri-kw', 'Enter')]);
      await page.waitForFunction(() => {
        const cells = [...document.querySelectorAll('#site-uris tbody td.cut')];
        return cells.length > 0 && cells.every((c) => c.textContent.toLowerCase().includes('news'));
      });
      await page.fill('#uri-kw', '');
      await page.click('#site-keys a[data-key=yesterday]');
      await page.waitForFunction((y) => document.querySelector('#page-site .sel-date').value === y, yesterday);
      const sm = await page.evaluate((y) => fetch(`/api/site/1/summary?date=${y}`).then((r) => r.json()), yesterday);
      await page.waitForFunction((w) => document.querySelector('#site-cards .card .c-v').textContent === w,
        Number((sm.metric || {}).pv || 0).toLocaleString('en-US'));
      await page.click('#site-keys a[data-key=today]');
      await page.waitForFunction((t) => document.querySelector('#page-site .sel-date').value === t, today);
      expectClean(bag, 'site page');
    });

    await check('log page: filters, pager, a day change back to page 1, times in the server zone', async () => {
      await menu(page, 'logs');
      await waitReady(page, 'logs');
      const count = () => page.textContent('#log-count');
      await page.click('#pg-next');
      await page.waitForFunction(() => document.querySelector('#log-count').textContent.includes('第 2 页'));
      await page.click('#pg-next');
      await page.waitForFunction(() => document.querySelector('#log-count').textContent.includes('第 3 页'));
      await page.selectOption('#page-logs .sel-date', yesterday);
      await page.waitForFunction(() => document.querySelector('#log-count').textContent.includes('第 1 页'));
      await page.selectOption('#page-logs .sel-date', today);
      await page.fill('#f-status', '404');
      await page.click('#log-query');
      await page.waitForFunction(() => {
        const cells = [...document.querySelectorAll('#log-table tbody tr td:nth-child(5)')];
        return cells.length > 0 && cells.every((c) => c.textContent.trim() === '404');
      });
      const total404 = Number((await count()).match(/共 ([\d,]+) 条/)[1].replace(/,/g, ''));
      await page.fill('#f-uri', 'kvCanary');
      await page.click('#log-query');
      await page.waitForFunction((n) => document.querySelector('#log-count').textContent.startsWith(`共 ${n} 条`), HOSTILE_ROWS);
      expect(total404 >= HOSTILE_ROWS, 'the hostile 404 rows are among the 404s');
      // The newest hostile line was two minutes ago, in the server's zone.
      const first = (await page.textContent('#log-table tbody tr td:nth-child(1)')).trim();
      if (zoneKnown) expectEq(first, zoneDateTime(Math.floor(nowMs / 1000) * 1000 - 120000, SERVER_TZ), 'time of the newest hostile row');
      expectEq((await page.textContent('#log-table tbody tr td:nth-child(3)')).trim(), HOSTILE_URI, 'URL shown as typed');
      expectEq(await page.getAttribute('#log-table tbody tr td:nth-child(11)', 'title'), HOSTILE_REF, 'referer shown as typed');
      expectEq((await page.textContent('#pg-text')).trim(), '1 / 2', 'two pages of 50');
      expect(await page.isDisabled('#pg-prev'), 'previous disabled on page 1');
      await page.click('#pg-next');
      await page.waitForFunction(() => document.querySelector('#pg-text').textContent.trim() === '2 / 2');
      expect(await page.isDisabled('#pg-next'), 'next disabled on the last page');
      // The pager moves at the click, the rows when the page's reply is in.
      await page.waitForFunction((n) => [...document.querySelectorAll('#log-table tbody tr')]
        .filter((r) => !r.querySelector('td.empty')).length === n, HOSTILE_ROWS - 50).catch(() => {});
      expectEq(await rowCount(page, '#log-table tbody tr'), HOSTILE_ROWS - 50, 'rows of the last page');
      expectClean(bag, 'log page');
    });

    await check('log export link downloads a CSV named after the kind and the time', async () => {
      const href = await page.getAttribute('#log-export', 'href');
      expect(href.startsWith('/api/export?kind=logs&site_id='), 'kind first: ' + href);
      expect(href.includes('uri=kvCanary') && !href.includes('device') && !href.includes('min_take'), 'filters carried: ' + href);
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')]);
      expect(/^访问明细-\d{8}-\d{6}\.csv$/.test(dl.suggestedFilename()), 'file name: ' + dl.suggestedFilename());
      const csv = fs.readFileSync(await dl.path(), 'utf8');
      expect(csv.includes(HOSTILE_URI), 'hostile URL in the export');
      await page.fill('#f-uri', '');
      await page.fill('#f-status', '');
      await page.click('#log-query');
    });

    await check('crawler page lists the most crawled addresses by crawler requests', async () => {
      const [resp] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/uris?') && r.url().includes('order=spider')),
        menu(page, 'spider'),
      ]);
      expect(resp.ok(), 'uris by crawler requests');
      await waitReady(page, 'spider');
      const vals = await page.$$eval('#spider-uris tbody tr td:nth-child(2)', (tds) => tds.map((t) => Number(t.textContent.replace(/,/g, ''))));
      expect(vals.length > 0 && vals.length <= 50, 'at most 50 rows: ' + vals.length);
      for (let i = 1; i < vals.length; i++) expect(vals[i - 1] >= vals[i] && vals[i] > 0, 'crawled most first');
    });

    await check('crawler page names crawlers of the public list and shows the fake ones found by DNS', async () => {
      await waitReady(page, 'spider');
      const rows = await page.$$eval('#spider-list tbody tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
      const byName = new Map(rows.map((r) => [r[0], { host: r[1], total: Number(r[2].replace(/,/g, '')), fake: Number(r[3].replace(/,/g, '')) }]));
      for (const [name, , n] of LONG_TAIL) {
        const row = byName.get(name);
        expect(row, `${name} listed: ${JSON.stringify(rows.map((r) => r[0]))}`);
        expectEq(row.total, n, `${name} requests`);
        expectEq(row.fake, 0, `${name} fake`);
        expectEq(row.host, '', `${name} official domain`);
      }
      const google = byName.get('Google');
      expect(google, 'Google listed');
      expectEq(google.host, 'googlebot.com google.com', 'Google official domain');
      const day = today.replace(/-/g, '');
      const stored = (col) => sqlInt(`SELECT COALESCE(SUM(d.${col}), 0) FROM dim_spider d JOIN site s ON s.id = d.site_id WHERE d.spider_id = 2 AND d.date = ${day} AND s.name = '${SITE}'`);
      expectEq(google.total, stored('total'), 'Google requests as stored');
      expectEq(google.fake, stored('fake'), 'Google fake requests as stored');
      if (fakeCrawlers) {
        expect(google.fake > 0, 'fake Googlebot requests counted');
        expect(google.fake < google.total, 'genuine Googlebot requests not counted as fake');
      }
      await shots(page, 'spider');
    });

    await check('saving an alias updates every site selector and the overview list', async () => {
      await menu(page, 'setting');
      await waitReady(page, 'setting');
      await page.fill('#alias-panel tr[data-site="1"] .alias-in', '主站 <b>别名</b>');
      await page.click('#alias-panel tr[data-site="1"] .alias-save');
      for (const key of ['site', 'logs', 'visitor', 'spider', 'missing']) {
        await menu(page, key);
        await page.waitForFunction(() => {
          const o = document.querySelector('.sel-site option[value="1"]');
          return o && o.textContent === '主站 <b>别名</b>';
        });
      }
      await menu(page, 'overview');
      await page.waitForFunction(() => [...document.querySelectorAll('#ov-sites .site-link')].some((a) => a.textContent === '主站 <b>别名</b>'));
      expectClean(bag, 'alias');
    });

    await check('a 401 in mid-session brings back the login card; logging in again reloads the data', async () => {
      await menu(page, 'visitor');
      await waitReady(page, 'visitor');
      await ctx.clearCookies();
      bag.allow = /401|Unauthorized/;
      await page.selectOption('#page-visitor .sel-date', yesterday);
      await page.waitForSelector('#pw');
      bag.allow = null;
      const [resp] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/ips?') && r.url().includes('date=' + yesterday)),
        login(page, PASSWORD),
      ]);
      expect(resp.ok(), 'visitor data reloaded after the login');
      await page.waitForSelector('#page-visitor');
      await waitReady(page, 'visitor');
      expectClean(bag, 'relogin');
    });

    await check('hostile log texts show as typed and nothing runs', async () => {
      for (const key of ['overview', 'site', 'visitor', 'missing']) {
        await menu(page, key);
        await waitReady(page, key);
        if (key === 'visitor') {
          await page.selectOption('#page-visitor .sel-date', today);
          await page.waitForFunction((ua) => [...document.querySelectorAll('#vis-ips td')].some((td) => td.textContent === ua), HOSTILE_UA);
        }
      }
      await menu(page, 'site');
      await page.fill('#uri-kw', 'kvCanary');
      await page.press('#uri-kw', 'Enter');
      await page.waitForFunction((u) => [...document.querySelectorAll('#site-uris td.cut')].some((td) => td.textContent === u), HOSTILE_URI);
      await page.waitForFunction((h) => [...document.querySelectorAll('#page-site .sel-site option')].some((o) => o.textContent === h), HOSTILE_HOST);
      await menu(page, 'missing');
      await page.waitForFunction((u) => [...document.querySelectorAll('#slow-list td.cut')].some((td) => td.textContent === u), HOSTILE_URI);
      await menu(page, 'overview');
      await page.waitForFunction((h) => [...document.querySelectorAll('#ov-sites .site-link')].some((a) => a.textContent === h), HOSTILE_HOST);
      await page.waitForFunction((r) => [...document.querySelectorAll('#ov-trend ~ .g2 td, .panel td')].some((td) => td.textContent === r), HOSTILE_REF);
      expectEq(await page.evaluate(() => document.querySelectorAll('img, svg, iframe, script:not([src])').length), 0, 'no element made from log data');
      expectEq(await page.evaluate((c) => window[c], CANARY), undefined, 'canary');
      expect(!bag.dialogs.length, 'no dialog');
      expectClean(bag, 'hostile');
    });

    await check('a 200-character host and a right-to-left override: no page wider than the window, the password form in view, texts isolated and drawn in order (1440 and 390 px)', async () => {
      const sites = await page.evaluate(() => fetch('/api/sites?days=7').then((r) => r.json()));
      const idOf = (name) => (sites.sites.find((s) => s.name === name) || {}).id;
      const longID = idOf(LONG_HOST), rloID = idOf(RLO_HOST);
      expect(longID && rloID, 'both hostile hosts are sites: ' + JSON.stringify(sites.sites.map((s) => s.name)));
      const problems = [];
      const want = (got, wanted, what) => { if (got !== wanted) problems.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(wanted)}`); };
      for (const width of [1440, 390]) {
        await page.setViewportSize({ width, height: 844 });
        for (const key of Object.keys(PAGE_READY)) {
          await menu(page, key);
          await waitReady(page, key);
          problems.push(...await widthProblems(page, `${key} at ${width}`));
        }
        // Settings: the password form stays within the window.
        await menu(page, 'setting');
        await waitReady(page, 'setting');
        for (const sel of ['#pw-panel', '#old-pw', '#new-pw', '#pw-change']) {
          const box = await (await page.$(sel)).boundingBox();
          if (!box || box.x < 0 || box.x + box.width > width + 0.5 || box.width < 20) problems.push(`${sel} at ${width}: ${JSON.stringify(box)}`);
        }
        const longCell = `#alias-panel tr[data-site="${longID}"] td:first-child`;
        want(await page.getAttribute(longCell, 'title'), LONG_HOST, 'the long host whole in the title');
        const cut = await page.$eval(longCell, (td) => td.scrollWidth > td.clientWidth && getComputedStyle(td).textOverflow === 'ellipsis');
        if (!cut) problems.push(`the long host is not cut with an ellipsis at ${width}`);
        const rloCell = `#alias-panel tr[data-site="${rloID}"] td:first-child`;
        want((await page.textContent(rloCell)).trim(), '[U+202E]exe.evil', 'the override shown as its code');
        const inOrder = await drawnInOrder(await page.$(rloCell), 'exe.evil');
        if (inOrder !== true) problems.push(`${inOrder} at ${width}`);
        want(await page.$eval(rloCell, (td) => { const b = td.querySelector('bdi'); return b ? getComputedStyle(b).unicodeBidi : 'no bdi'; }), 'isolate', 'the host isolated');
        await shots(page, "hostile-setting", [width]);
        // The overview's site list, the site page's title and the log rows.
        await menu(page, 'overview');
        await waitReady(page, 'overview');
        const listed = (await page.evaluate(() => fetch('/api/overview?days=30').then((r) => r.json()))).sites.map((s) => s.id);
        const link = (id) => page.locator('#ov-sites .site-link').nth(listed.indexOf(id));
        const linkOrder = await drawnInOrder(await link(rloID).elementHandle(), 'exe.evil');
        if (linkOrder !== true) problems.push(`the overview's site link: ${linkOrder} at ${width}`);
        await link(longID).click();
        await page.waitForSelector('#page-site');
        await page.waitForFunction(() => document.querySelector('#page-site h2').textContent.startsWith('long-'));
        problems.push(...await widthProblems(page, `the long host's site page at ${width}`));
        want(await page.getAttribute('#page-site h2', 'title'), LONG_HOST, "the site page's title has the host whole");
        await menu(page, 'logs');
        await page.selectOption('#page-logs .sel-site', String(rloID));
        await page.waitForFunction((n) => document.querySelector('#log-count').textContent.startsWith(`共 ${n} 条`), RLO_ROWS);
        want(await page.getAttribute('#log-table tbody tr td:nth-child(3)', 'title'), '/invoice-[U+202E]gnp.exe', 'URL title');
        const uriOrder = await drawnInOrder(await page.$('#log-table tbody tr td:nth-child(3)'), 'gnp.exe');
        if (uriOrder !== true) problems.push(`${uriOrder} at ${width}`);
        const optText = await page.$eval(`#page-logs .sel-site option[value="${rloID}"]`, (o) => o.textContent);
        want(optText, '[U+202E]exe.evil', 'site option');
        problems.push(...await widthProblems(page, `the override's log page at ${width}`));
        await page.selectOption('#page-logs .sel-site', '1');
        await page.waitForFunction(() => document.querySelector('#log-count').textContent !== '共 3 条，第 1 页');
      }
      await page.setViewportSize({ width: 1440, height: 900 });
      expect(!problems.length, problems.join('; '));
      expectClean(bag, 'hostile hosts');
    });

    await check('on a phone (390 px) the cards stand two to a row and wide tables keep their first column and main figure in view', async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await menu(page, 'overview');
      await waitReady(page, 'overview');
      const cards = await page.$$eval('#ov-cards .card, #rt-cards .card', (cs) => cs.map((c) => { const r = c.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width)]; }));
      for (let i = 0; i + 1 < cards.length; i += 2) {
        expectEq(cards[i][1], cards[i + 1][1], `cards ${i} and ${i + 1} on one row`);
        expect(cards[i][0] < cards[i + 1][0], `card ${i} left of card ${i + 1}`);
      }
      // Scrolled to its far right, the site list still shows the site and its PV.
      const seen = await page.evaluate(() => {
        const box = document.querySelector('#ov-sites .tbox');
        box.scrollIntoView({ block: "center" });
        box.scrollLeft = box.scrollWidth;
        const b = box.getBoundingClientRect();
        const row = box.querySelector('tbody tr');
        const within = (el) => { const r = el.getBoundingClientRect(); return r.left >= b.left - 1 && r.right <= b.right + 1; };
        const hit = (el) => { const r = el.getBoundingClientRect(); const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return el.contains(top); };
        const first = row.querySelector('td:first-child'), fig = row.querySelector('td.fig');
        return { scrolled: box.scrollLeft > 0, first: within(first) && hit(first), fig: within(fig) && hit(fig), figText: fig.textContent };
      });
      expect(seen.scrolled, 'the site list scrolls sideways on a phone');
      expect(seen.first, 'the site name stays in view');
      expect(seen.fig, 'the PV figure stays in view: ' + seen.figText);
      await shots(page, 'phone-overview', [390]);
      await page.setViewportSize({ width: 1440, height: 900 });
    });

    await check('address hash and ?site=&date= preselect the page, site and day', async () => {
      const b2 = newBag();
      const { ctx: c2, page: p2 } = await newPage(browser, b2);
      await c2.addCookies(await ctx.cookies());
      await p2.goto(`${base}/?site=1&date=${yesterday}#logs`);
      await p2.waitForSelector('#page-logs');
      await waitReady(p2, 'logs');
      expectEq(await p2.inputValue('#page-logs .sel-date'), yesterday, 'day');
      expectEq(await p2.inputValue('#page-logs .sel-site'), '1', 'site');
      await p2.goto(`${base}/?date=7.3.2025#missing`);
      await p2.waitForSelector('#page-missing');
      expectEq(await p2.inputValue('#page-missing .sel-date'), today, 'a malformed date is ignored');
      expectClean(b2, 'preselection');
      await c2.close();
    });

    await check('before any data: a first-run page with the commands and nginx\'s log format, the settings reachable, and the views once a line is stored', async () => {
      const db = path.join(work, 'empty.db');
      const { proc: empty, base: b } = await startServer(db);
      const b5 = newBag();
      const { ctx: c5, page: p5 } = await newPage(browser, b5);
      try {
        // The endpoints may answer 500 before the first write made the tables.
        b5.allow = /status of 500|Internal Server Error/;
        await p5.goto(b + '/');
        await p5.waitForSelector('#pw2');
        await p5.fill('#pw', PASSWORD);
        await p5.fill('#pw2', PASSWORD);
        await p5.click('#login-btn');
        await p5.waitForSelector('#page-first-run');
        const text = await p5.textContent('#page-first-run');
        for (const want of ['kestrovan replay', 'kestrovan tail', 'kestrovan listen', 'log_format kv_json', '"host":"$host"', 'access_log syslog:server=unix:/run/kestrovan.sock']) {
          expect(text.includes(want), `the first-run page says ${want}`);
        }
        // Every data view stands aside for it; the settings do not.
        for (const key of ['site', 'logs', 'setting', 'overview']) {
          await p5.click(`#menu a[data-page=${key}]`);
          await p5.waitForSelector(key === 'setting' ? '#pw-panel' : '#page-first-run');
        }
        await shots(p5, 'first-run-empty');
        // One stored line, and 重新检查 brings the views.
        const log = path.join(work, 'first.log');
        fs.writeFileSync(log, JSON.stringify({ host: SITE, remote_addr: '203.0.113.50', method: 'GET', uri: '/', status: 200, body_bytes_sent: 10,
          req_length: 10, take_time: 0.01, msec: (Date.now() / 1000).toFixed(3), referer: '-', user_agent: 'Mozilla/5.0' }) + '\n');
        execFileSync(KV, ['replay', '-site', SITE, '-db', db, log], { env, stdio: ['ignore', 'ignore', 'pipe'] });
        await p5.click('#first-run-check');
        await p5.waitForSelector('#page-overview');
        await p5.waitForFunction(() => [...document.querySelectorAll('#ov-sites .site-link')].length === 1);
        b5.allow = null;
        const errors = b5.errors.splice(0).filter((e) => !/status of 500|Internal Server Error/.test(e));
        expect(!errors.length, 'console errors: ' + errors.join(' | '));
        expectClean(b5, 'first run');
      } finally {
        await c5.close();
        empty.kill('SIGTERM');
      }
    });

    // Figures: cold load of the overview (with and without gzip) and page changes.
    for (const gzip of [true, false]) {
      const b3 = newBag();
      const { ctx: c3, page: p3 } = await newPage(browser, b3, gzip ? {} : { extraHTTPHeaders: { 'Accept-Encoding': 'identity' } });
      await c3.addCookies(await ctx.cookies());
      const cdp = await c3.newCDPSession(p3);
      await cdp.send('Network.enable');
      await cdp.send('Performance.enable');
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
      let wire = 0, body = 0, requests = 0;
      cdp.on('Network.loadingFinished', (e) => { wire += e.encodedDataLength; requests++; });
      cdp.on('Network.dataReceived', (e) => { body += e.dataLength; });
      const cpu0 = browserCPU(browserPid);
      await p3.goto(base + '/#overview');
      const drawn = await (await p3.waitForFunction(TREND_DRAWN, null, { polling: 'raf', timeout: 20000 })).jsonValue();
      // The page's own work (script, style, layout) on its main thread, a
      // figure that depends less on how busy the machine is than the clock.
      const m = Object.fromEntries((await cdp.send('Performance.getMetrics').catch(() => ({ metrics: [] }))).metrics.map((x) => [x.name, x.value]));
      const cpu = browserCPU(browserPid) - cpu0;
      const busy = (m.TaskDuration ? `, main thread busy ${(m.TaskDuration * 1000).toFixed(0)} ms (script ${(m.ScriptDuration * 1000).toFixed(0)} ms)` : '') +
        `, browser CPU ${(cpu * 1000).toFixed(0)} ms`;
      figures.push(`cold load of the overview (${gzip ? 'gzip' : 'no gzip'}): ${requests} requests, ${(wire / 1024).toFixed(0)} KiB on the wire, ${(body / 1024).toFixed(0)} KiB of bodies, trend chart drawn at ${drawn.toFixed(0)} ms${busy}`);
      if (gzip) {
        const times = [];
        for (const key of ['site', 'logs', 'visitor', 'spider', 'missing', 'overview']) {
          const busy0 = await taskSeconds(cdp), cpu0 = browserCPU(browserPid);
          const t0 = await p3.evaluate(() => performance.now());
          await p3.click(`#menu a[data-page=${key}]`);
          const sel = PAGE_READY[key][0];
          const t1 = await (await p3.waitForFunction((s) => document.querySelector(s) ? performance.now() : false, sel, { polling: 'raf', timeout: 15000 })).jsonValue();
          const busy = (await taskSeconds(cdp)) - busy0, cpu = browserCPU(browserPid) - cpu0;
          times.push(`${key} ${(t1 - t0).toFixed(0)} ms (busy ${(busy * 1000).toFixed(0)} ms, CPU ${(cpu * 1000).toFixed(0)} ms)`);
        }
        figures.push('page change to data shown: ' + times.join(', '));
      }
      await c3.close();
    }
    await ctx.close();
  } finally {
    await browser.close();
    proc.kill('SIGTERM');
  }
  for (const f of figures) console.log('figure: ' + f);
  console.log(`figure: load average during the run ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} processors`);
  console.log(`screenshots: ${OUT}`);
  console.log(`${passed} passed, ${failed} failed`);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  if (server) server.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  console.log('FAILED setup: ' + (e && e.stack ? e.stack : e));
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
