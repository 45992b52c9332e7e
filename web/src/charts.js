// Chart options the views share. Tooltips are canvas rich text, so names
// from log lines are never parsed as HTML and the page's style policy stays
// untouched.
import { PALETTE, fmtNum, textOf } from './format.js';

// Legend names are log texts too: cut to a width, never wider than the chart.
export const LEGEND_TEXT = { fontSize: 11, width: 120, overflow: 'truncate' };

export function tip(trigger, extra) {
  return Object.assign({ trigger: trigger, renderMode: 'richText', confine: true }, extra || {});
}

// A ring of named counts; opts.thin for a narrow ring, opts.labels for
// name-and-count labels beside the slices.
export function ringOption(items, opts) {
  const o = opts || {};
  return {
    color: PALETTE,
    tooltip: tip('item'),
    legend: { type: 'scroll', bottom: 0, textStyle: LEGEND_TEXT },
    series: [{
      type: 'pie',
      radius: o.thin ? ['55%', '68%'] : ['40%', '66%'],
      center: ['50%', '45%'],
      avoidLabelOverlap: true,
      label: { show: !!o.labels, formatter: (p) => p.name + ' ' + fmtNum(p.value), fontSize: 11, width: 160, overflow: 'truncate' },
      data: items,
    }],
  };
}

// A smooth line without point symbols, thinned where points outnumber pixels.
export function line(name, data, extra) {
  return Object.assign({ name: name, type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, data: data }, extra);
}

// Labels skipped between two shown ones on a category axis of n points:
// ceil(n / 24), and more where the chart with that id is too narrow for 24
// labels.
export function labelSkip(n, id) {
  const el = document.getElementById(id);
  const fit = Math.max(4, Math.floor((el ? el.clientWidth : 1200) / 60));
  return Math.max(Math.ceil(n / 24), Math.ceil(n / fit) - 1);
}

// Ring slices of a list of { name, count }.
export function namedCounts(list) {
  return (list || []).map((x) => ({ name: x.name ? textOf(x.name) : '(未知)', value: Number(x.count) || 0 }));
}
