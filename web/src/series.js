// Shapes the range endpoint's points into chart lines.
import { dateAdd, dayDiff, granText, pad2, localToday } from './format.js';

// Pairs a comparison series with the main one by its place in the span:
// the day's index from the span's first day, and the hour and minute. Both
// lines get the same slots, so a minute missing from either one shifts
// nothing. A slot without a main point is 0, except after the last main
// point of a span that ends today (the rest of today has not happened).
export function alignSeries(mainPts, cmpPts, gran, from, cmpFrom, endsToday, metric) {
  const keyOf = (p, first) => {
    const dayIdx = dayDiff(first, p.date || first);
    if (gran === 'minute') return dayIdx * 1440 + (Number(p.hour) || 0) * 60 + (Number(p.minute) || 0);
    if (gran === 'hour') return dayIdx * 1440 + (Number(p.hour) || 0) * 60;
    return dayIdx * 1440;
  };
  const main = new Map();
  for (const p of mainPts) main.set(keyOf(p, from), p);
  const cmp = new Map();
  for (const p of cmpPts) cmp.set(keyOf(p, cmpFrom), p);
  const keys = Array.from(new Set([...main.keys(), ...cmp.keys()])).sort((a, b) => a - b);
  const lastMain = main.size ? Math.max(...main.keys()) : -1;
  const labelOf = (k) => {
    const day = dateAdd(from, Math.floor(k / 1440));
    const hm = pad2(Math.floor((k % 1440) / 60)) + ':' + pad2(k % 60);
    if (gran === 'minute') return day === localToday() ? hm : day.slice(5) + ' ' + hm;
    if (gran === 'hour') return day.slice(5) + ' ' + hm;
    return day;
  };
  const labels = [], a = [], b = [];
  for (const k of keys) {
    const m = main.get(k), c = cmp.get(k);
    labels.push(m ? m.label : labelOf(k));
    a.push(m ? Number(m[metric]) || 0 : (endsToday && k > lastMain ? null : 0));
    b.push(c ? Number(c[metric]) || 0 : 0);
  }
  return { labels, a, b };
}

// Labels and values of a metric, with the comparison aligned to it when
// there is one.
export function trendData(pts, cmpPts, gran, from, cmpFrom, endsToday, metric) {
  if (cmpPts.length) return alignSeries(pts, cmpPts, gran, from, cmpFrom, endsToday, metric);
  return { labels: pts.map((p) => p.label), a: pts.map((p) => Number(p[metric]) || 0), b: [] };
}

// The small title of a trend: its span, granularity and comparison.
export function rangeLabelOf(d, compare, cmpLabel) {
  let s = d.from + ' ~ ' + d.to + '（' + granText(d.granularity);
  if (compare !== 'none' && d.compare) s += ' · 对比' + cmpLabel;
  return s + '）';
}
