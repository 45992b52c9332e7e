// The API calls of the page. GET goes through the browser's cookies; a 401
// brings back the login card (the views keep their choices and load again
// after the next login); a reply that is not JSON fails with the start of its
// text. Error objects with other statuses are handed back like successes.
import { qs } from './format.js';
import { store } from './store.js';

export async function api(path) {
  const r = await fetch(path, { credentials: 'same-origin' });
  if (r.status === 401) {
    store.logged = false;
    store.ready = false;
    throw new Error('未登录');
  }
  const text = await r.text();
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(text.slice(0, 200));
  }
}

// POST with a JSON body (none when body is undefined): { ok, status, data }.
export async function post(path, body) {
  const init = { method: 'POST', credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  let data = {};
  try { data = await r.json(); } catch (e) { data = {}; }
  return { ok: r.ok, status: r.status, data: data || {} };
}

// The CSV export of a per-site list (kind "uris", "referers", "ips",
// "spiders", "missing") of the chosen site and day.
export function exportHref(kind) {
  return '/api/export?' + qs({ kind: kind, site_id: store.siteID, date: store.date });
}

// Several lists of the chosen site and day at once, all or nothing: each
// call is [list, extra query fields] (/api/site/<id>/<list>?date=...); the
// replies in that order, or null when no site is chosen or a call failed.
export async function siteCalls(...calls) {
  if (!store.siteID) return null;
  const id = store.siteID, date = store.date;
  try {
    return await Promise.all(calls.map(([list, extra]) => api(`/api/site/${id}/${list}?` + qs(Object.assign({ date }, extra)))));
  } catch (e) {
    return null;
  }
}
