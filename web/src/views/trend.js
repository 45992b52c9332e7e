// What the overview's and the site page's trend panels share besides their
// switches (widgets/trend-controls.vue): the range endpoint's address for a
// range of the store, and the change of a card's figure against the
// comparison.
import { qs } from '../format.js';
import { period } from '../store.js';

// /api/range for one site (0: all sites) over the range r ({ key, from, to,
// gran, compare }). A single day is shown by hours unless minutes are asked
// for; longer spans let the endpoint choose.
export function rangeURL(siteID, r) {
  const p = period(r.key, r.from, r.to);
  const q = {};
  if (siteID) q.site_id = siteID;
  q.from = p.from; q.to = p.to;
  if (r.gran !== 'auto') q.granularity = r.gran;
  else if (p.from === p.to) q.granularity = 'hour';
  if (r.compare !== 'none') q.compare = r.compare;
  return '/api/range?' + qs(q);
}

// Figures where more is worse.
const MORE_IS_WORSE = new Set(['slow', 'take_avg']);

// The change of a summary figure against the comparison, as the card shows
// it ("+12.5%", "-3%"), with its class ("better", "worse" or ""); null when
// the reply has none (no comparison, or nothing to compare with).
export function changeOf(summary, key) {
  const c = summary && summary.change;
  if (!c || c[key] === null || c[key] === undefined || Number.isNaN(Number(c[key]))) return null;
  const v = Number(c[key]);
  const up = MORE_IS_WORSE.has(key) ? 'worse' : 'better', down = up === 'better' ? 'worse' : 'better';
  return { text: (v > 0 ? '+' : '') + v + '%', cls: v > 0 ? up : v < 0 ? down : '' };
}
