// Shapes the range endpoint's points into chart lines that tell the truth:
// every minute, hour or day of the span has its slot (a slot the reply has no
// point for is 0, not skipped), the slot now running is known as unfinished,
// and slots after it are left out (unless a point lies there: a log written
// by a clock ahead of the server's is shown, not hidden).
import { dateAdd, dayDiff, granText, pad2, serverClock } from './format.js';

const STEP = { minute: 1, hour: 60, day: 1440 };

// A point's slot: minutes from the start of the span's first day to the
// start of its minute, hour or day.
function slotKey(p, first, gran) {
  const day = dayDiff(first, p.date || first) * 1440;
  if (gran === 'minute') return day + (Number(p.hour) || 0) * 60 + (Number(p.minute) || 0);
  if (gran === 'hour') return day + (Number(p.hour) || 0) * 60;
  return day;
}

// The axis label of a slot, as the endpoint writes them.
function slotLabel(from, key, gran, today) {
  const day = dateAdd(from, Math.floor(key / 1440));
  const hm = pad2(Math.floor((key % 1440) / 60)) + ':' + pad2(key % 60);
  if (gran === 'minute') return day === today ? hm : day.slice(5) + ' ' + hm;
  if (gran === 'hour') return day.slice(5) + ' ' + hm;
  return day;
}

// The slots of the span from..to (date texts) at granularity gran ("minute",
// "hour" or "day"), each with its main point (from pts) and comparison point
// (from cmpPts, whose span starts at cmpFrom, paired by place in the span),
// null where there is none. now = { date, minute } (minute of the day) is the
// server's clock; a span that reaches it ends at its slot, and `open` is that
// slot's index (-1 when the span is over, or has points after now).
//   -> { labels, main: [point|null], cmp: [point|null], open }
export function slotSeries(pts, cmpPts, gran, from, to, cmpFrom, now) {
  const g = STEP[gran] ? gran : 'day';
  const step = STEP[g];
  const n = (dayDiff(from, to) + 1) * 1440;
  const byKey = (list, first) => {
    const m = new Map();
    for (const p of list || []) m.set(slotKey(p, first, g), p);
    return m;
  };
  const main = byKey(pts, from);
  const cmp = byKey(cmpPts, cmpFrom || from);
  let lastPoint = -step;
  for (const k of main.keys()) if (k < n && k > lastPoint) lastPoint = k;
  let last = n - step;
  let open = -1;
  const nowKey = dayDiff(from, now.date) * 1440 + now.minute;
  if (nowKey < n) {
    const nowSlot = nowKey < 0 ? -step : nowKey - (nowKey % step); // -step: the span lies ahead
    last = Math.max(nowSlot, lastPoint);
    if (nowSlot >= 0 && nowSlot === last) open = nowSlot / step;
  }
  const out = { labels: [], main: [], cmp: [], open };
  for (let k = 0; k <= last; k += step) {
    const m = main.get(k);
    out.labels.push(m && m.label ? m.label : slotLabel(from, k, g, now.date));
    out.main.push(m || null);
    out.cmp.push(cmp.get(k) || null);
  }
  return out;
}

// One figure of each slot: 0 where the slot has no point.
export function valuesOf(slots, metric, scale) {
  const f = scale || ((v) => v);
  return slots.map((p) => f(p ? Number(p[metric]) || 0 : 0));
}

// The slot series of a range reply d (its from, to, granularity, points and
// comparison) on the server's clock.
export function replySlots(d) {
  return slotSeries(d.points || [], (d.compare && d.compare.points) || [], d.granularity || 'day',
    d.from, d.to, d.compare && d.compare.from, serverClock());
}

// What a comparison compares with, for a span of `days` days: the span just
// before ("前一天", "前 7 天") or the same days a week back ("上周同期").
export function compareText(compare, days) {
  if (compare === 'prevweek') return '上周同期';
  return days > 1 ? `前 ${days} 天` : '前一天';
}

// The small title of a trend: its span, granularity and what it compares
// with, and the dates of that.
export function rangeLabelOf(d, compare) {
  let s = d.from + ' ~ ' + d.to + '（' + granText(d.granularity);
  if (compare !== 'none' && d.compare) {
    s += ' · 对比' + compareText(compare, dayDiff(d.from, d.to) + 1);
    if (d.compare.from) s += ' ' + d.compare.from + (d.compare.to && d.compare.to !== d.compare.from ? ' ~ ' + d.compare.to : '');
  }
  return s + '）';
}
