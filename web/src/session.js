// The shell's loaders: the session check, login and logout, the selectable
// days and the site list, and going to a view. They fill the store; the
// views load their own data when they are shown.
import { api, post } from './api.js';
import { setServerOffset } from './format.js';
import { store } from './store.js';

export const MENU = [
  { key: 'overview', text: '概览' }, { key: 'site', text: '网站分析' }, { key: 'logs', text: '访问日志' },
  { key: 'visitor', text: '访客分析' }, { key: 'spider', text: '蜘蛛' }, { key: 'missing', text: '死链/404' },
  { key: 'setting', text: '设置' },
];
const MENU_KEYS = new Set(MENU.map((m) => m.key));

// The view named by the address hash, or ''.
export function hashKey() {
  const h = (location.hash || '').replace(/^#/, '');
  return MENU_KEYS.has(h) ? h : '';
}

export async function checkSession() {
  try {
    const s = await api('/api/session');
    store.needInit = !!s.need_init;
    store.version = s.version || '';
    store.serverNow = s.server_now || '';
    setServerOffset(s.utc_offset);
    store.tzName = s.tz || '';
    store.logged = !!s.logged_in;
    if (store.logged) await afterLogin();
  } catch (e) { /* the login card stays */ }
}

// Sets the first password or logs in; resolves to the error text to show, or
// '' when logged in.
export async function login(pw, pw2) {
  let r;
  if (store.needInit) {
    if (pw !== pw2) return '两次输入不一致';
    r = await post('/api/password', { password: pw, old: '' });
  } else {
    r = await post('/api/login', { password: pw });
  }
  if (!r.ok) return r.data.error || '失败';
  store.needInit = false;
  store.logged = true;
  await afterLogin();
  return '';
}

export async function logout() {
  try { await post('/api/logout'); } catch (e) { /* logged out here anyway */ }
  store.logged = false;
  store.ready = false;
}

// Days and sites first: every view needs the server's today and a chosen
// site before it loads.
async function afterLogin() {
  const h = hashKey();
  if (h) store.page = h;
  await Promise.allSettled([loadDates(), loadSites()]);
  store.ready = true;
}

export async function loadDates() {
  try {
    const d = await api('/api/dates');
    store.todayStr = d.today || '';
    let ds = Array.isArray(d.dates) ? d.dates.slice() : [];
    if (!ds.length && d.today) ds = [d.today];
    if (!store.date) store.date = ds.includes(d.today) ? d.today : (ds[0] || '');
    if (store.date && !ds.includes(store.date)) ds.unshift(store.date);
    store.dates = ds;
  } catch (e) { /* keeps what it had */ }
}

export async function loadSites() {
  try {
    const d = await api('/api/sites?days=7');
    store.siteList = Array.isArray(d.sites) ? d.sites : [];
    if (!store.siteID && store.siteList.length) store.siteID = store.siteList[0].id;
  } catch (e) { /* keeps what it had */ }
}

// Shows a view (the shown one again reloads it), at the top, with its key in
// the address hash but no new history entry.
export function go(key) {
  store.page = key;
  store.nav++;
  window.scrollTo(0, 0);
  const main = document.getElementById('main');
  if (main) main.scrollTop = 0;
  history.replaceState(null, '', location.pathname + location.search + '#' + key);
}
