// What the overview's and the site page's trend panels share: their
// switches and the range endpoint's address for a range of the store.
import { qs } from '../format.js';
import { period } from '../store.js';

export const GRAN_KEYS = [{ key: 'auto', text: '自动' }, { key: 'minute', text: '分钟' }, { key: 'hour', text: '小时' }, { key: 'day', text: '天' }];
export const VIEW_KEYS = [{ key: 'chart', text: '图表' }, { key: 'list', text: '列表' }];

// /api/range for one site (0: all sites) over the range r ({ key, from, to,
// gran, compare }).
export function rangeURL(siteID, r) {
  const p = period(r.key, r.from, r.to);
  const q = {};
  if (siteID) q.site_id = siteID;
  q.from = p.from; q.to = p.to;
  if (r.gran !== 'auto') q.granularity = r.gran;
  if (r.compare !== 'none') q.compare = r.compare;
  return '/api/range?' + qs(q);
}

