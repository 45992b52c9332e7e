// Formatting rules every view shares: numbers, byte sizes, times in the
// server's zone, status colours and calendar-day arithmetic. Pure functions;
// the one piece of state is the server's offset from UTC, set once the session
// check has reported it.

export const PALETTE = ['#3b82f6', '#22c55e', '#f59e0b', '#ef4444', '#8b5cf6',
  '#06b6d4', '#ec4899', '#84cc16', '#f97316', '#64748b'];

export const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

// Seconds east of UTC of the server; null until the session check reports
// it, and then times are shown in the server's zone, as its days are.
let serverOffset = null;

export function setServerOffset(sec) {
  if (typeof sec === 'number') serverOffset = sec;
}

export function fmtNum(v) {
  const n = (v === undefined || v === null || v === '') ? 0 : Number(v);
  if (Number.isNaN(n)) return String(v);
  return n.toLocaleString('en-US');
}

export function fmtBytes(v) {
  let n = Number(v) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  if (i === 0) return n + ' B';
  return (n >= 100 ? n.toFixed(0) : n.toFixed(1)) + ' ' + units[i];
}

// A distinct count of a reply object o (a summary, a site row, a period
// total) as shown: "≈" before a HyperLogLog estimate, "≥" before a lower
// bound (a day of the span predates its stored visitor set), as o.distinct
// says for key ("uv" or "ip"); the plain number otherwise.
export function fmtDistinct(o, key) {
  const how = o && o.distinct && o.distinct[key];
  return (how === 'approx' ? '≈' : how === 'lower' ? '≥' : '') + fmtNum(o ? o[key] : 0);
}

// The period tables' byte rule: two decimals from MB up, one for KB.
export function periodBytes(v) {
  const n = Number(v) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

export function pad2(n) { return String(n).padStart(2, '0'); }

// Calendar fields of a Unix second in the server's zone (the browser's
// until the server has told its offset).
function clockOf(sec) {
  if (serverOffset === null) {
    const d = new Date(sec * 1000);
    return { y: d.getFullYear(), mo: d.getMonth() + 1, d: d.getDate(), h: d.getHours(), mi: d.getMinutes(), s: d.getSeconds() };
  }
  const d = new Date((sec + serverOffset) * 1000);
  return { y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), s: d.getUTCSeconds() };
}

export function fmtTs(v) {
  if (v === undefined || v === null) return '';
  const n = Number(v);
  if (!n || Number.isNaN(n) || n < 1000000) return v;
  const c = clockOf(Math.floor(n));
  return c.y + '-' + pad2(c.mo) + '-' + pad2(c.d) + ' ' + pad2(c.h) + ':' + pad2(c.mi) + ':' + pad2(c.s);
}

export function statusClass(s) {
  const n = Number(s);
  if (n >= 500) return 'red';
  if (n >= 400) return 'orange';
  if (n >= 300) return 'muted';
  return 'green';
}

// Date texts are calendar days; the arithmetic runs on UTC dates so that no
// zone or clock change can shift a day.
function parseDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3]) : NaN;
}
function dayText(ms) {
  const d = new Date(ms);
  return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
}
export function dateAdd(text, days) {
  const t = parseDay(text);
  if (Number.isNaN(t)) return text;
  return dayText(t + days * 86400000);
}
export function dayDiff(a, b) { return Math.round((parseDay(b) - parseDay(a)) / 86400000); }
export function granText(g) { return g === 'minute' ? '按分钟' : g === 'hour' ? '按小时' : '按天'; }

// Today in the server's zone when known, else the browser's.
export function localToday() {
  return serverClock().date;
}

// The server's day (date text) and minute of the day, now.
export function serverClock() {
  const c = clockOf(Math.floor(Date.now() / 1000));
  return { date: c.y + '-' + pad2(c.mo) + '-' + pad2(c.d), minute: c.h * 60 + c.mi };
}

// The bidirectional formatting characters (marks, embeddings, overrides,
// isolates). Inside a log text they reorder what is shown: a host
// "\u202Eexe.evil" reads "live.exe". They are shown as their code instead.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

// The text of a log field as the page shows it: empty when absent, bidi
// controls made visible as "[U+202E]". The element it goes into isolates it
// (<bdi>), so right-to-left letters of one field cannot move its neighbours.
export function textOf(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(BIDI_CONTROLS, (c) => '[U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0') + ']');
}

export function qs(params) {
  return new URLSearchParams(params).toString();
}
