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

// A metric's line over slots whose slot `open` is not finished yet: solid up
// to the last finished slot, dashed (with a hollow point) into the open one,
// so a running day or hour does not read as a drop. Both parts share the
// name, hence one legend entry. extra: ECharts series fields (colours, area,
// axis) of the solid part; the dashed part takes its colour and axis.
export function trendLines(name, values, open, extra) {
  const e = extra || {};
  if (open < 0) return [line(name, values, e)];
  const solid = values.map((v, i) => (i < open ? v : null));
  const dashed = values.map((v, i) => (i === open ? v : i === open - 1 ? { value: v, symbol: 'none' } : null));
  const color = (e.itemStyle && e.itemStyle.color) || (e.lineStyle && e.lineStyle.color);
  const parts = [line(name, solid, e)];
  parts.push(line(name, dashed, {
    yAxisIndex: e.yAxisIndex || 0, showSymbol: true, symbol: 'emptyCircle', symbolSize: 6,
    itemStyle: color ? { color } : undefined,
    lineStyle: { color, width: (e.lineStyle && e.lineStyle.width) || 2, type: 'dashed' },
  }));
  return parts;
}

// An axis tooltip over trend lines: the slot's label (with "（未结束）" on the
// open slot) and one row per line name, its value through fmt.
export function axisTip(open, fmt) {
  const f = fmt || ((v) => fmtNum(v));
  return tip('axis', {
    formatter: (params) => {
      const list = Array.isArray(params) ? params : [params];
      if (!list.length) return '';
      const rows = [list[0].axisValueLabel + (list[0].dataIndex === open ? '（未结束）' : '')];
      const seen = new Set();
      for (const p of list) {
        const v = p.value !== null && typeof p.value === 'object' ? p.value.value : p.value;
        if (v === null || v === undefined || seen.has(p.seriesName)) continue;
        seen.add(p.seriesName);
        rows.push(p.marker + p.seriesName + '  ' + f(v));
      }
      return rows.join('\n');
    },
  });
}
