// What the views share: the session, the site list, the chosen site and day,
// and what each view's controls were left at, so that a user who moves to
// another view and back finds the same range, filters and switches. Data a
// view loads lives in that view and is loaded again when it is shown.
//
// One reactive object; the shell (app.vue, session.js) fills the session and
// list fields, views read them and change the chosen site, day and their own
// control fields.
import { reactive, watch } from 'vue';
import { DATE_RE, dateAdd, localToday } from './format.js';

export const store = reactive({
  page: 'overview', // key of the view shown
  nav: 0, // counts goings to a view, so that going to the shown one reloads it
  logged: false,
  needInit: false, // no password set yet
  ready: false, // days and sites are loaded since the last login
  version: '',
  serverNow: '',
  tzName: '',
  siteList: [],
  siteID: 0, // shared by the site, log, visitor, crawler and dead-link views
  date: '', // chosen day (date text), shared as siteID is
  dates: [], // selectable days
  todayStr: '', // the server's today
  overview: { key: '30', from: '', to: '', gran: 'auto', compare: 'none', view: 'chart', metric: 'pv', stView: 'chart' },
  site: { key: 'today', from: '', to: '', gran: 'auto', compare: 'none', view: 'chart', metric: 'request', uriOrder: 'request', uriKw: '' },
  logs: { f: { uri: '', ip: '', status: '', only_page: -1, spider: -1, device: '', min_take: 0 }, page: 1 },
});

// A new site or day starts the log list at its first page.
watch(() => [store.siteID, store.date], () => { store.logs.page = 1; });

export function today() { return store.todayStr || localToday(); }

// Period of a range key ("today", "yesterday", "7", "30" or "custom");
// custom dates that are missing or malformed fall back to the 7 days up to
// today, and a reversed pair is put in order.
export function period(key, from, to) {
  const T = today();
  switch (key) {
    case 'today': return { from: T, to: T };
    case 'yesterday': { const y = dateAdd(T, -1); return { from: y, to: y }; }
    case '7': return { from: dateAdd(T, -6), to: T };
    case '30': return { from: dateAdd(T, -29), to: T };
    default: {
      const t = DATE_RE.test(to || '') ? to : T;
      const f = DATE_RE.test(from || '') ? from : dateAdd(t, -6);
      return f <= t ? { from: f, to: t } : { from: t, to: f };
    }
  }
}

// The period of a range object of the store ({ key, from, to }); for
// "custom" its date inputs are set to the dates used.
export function rangePeriod(r) {
  const p = period(r.key, r.from, r.to);
  if (r.key === 'custom') { r.from = p.from; r.to = p.to; }
  return p;
}
