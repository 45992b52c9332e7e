// Kestrovan web interface: one Vue root component over the JSON API.
//
// Everything that comes from a log line (URLs, referers, user agents, methods,
// crawler names, aliases) is hostile. It reaches the page only through text
// interpolation and attribute bindings (never v-html), and charts draw their
// tooltips as canvas rich text, not HTML.
'use strict';

(function () {
  const { createApp, nextTick } = Vue;

  // ---------------------------------------------------------------------------
  // Formatting.

  const PALETTE = ['#3b82f6', '#22c55e', '#f59e0b', '#ef4444', '#8b5cf6',
    '#06b6d4', '#ec4899', '#84cc16', '#f97316', '#64748b'];

  // Seconds east of UTC of the server; null until the session check reports
  // it, and then times are shown in the server's zone, as its days are.
  let serverOffset = null;

  function fmtNum(v) {
    const n = (v === undefined || v === null || v === '') ? 0 : Number(v);
    if (Number.isNaN(n)) return String(v);
    return n.toLocaleString('en-US');
  }

  function fmtBytes(v) {
    let n = Number(v) || 0;
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    if (i === 0) return n + ' B';
    return (n >= 100 ? n.toFixed(0) : n.toFixed(1)) + ' ' + units[i];
  }

  function pad2(n) { return String(n).padStart(2, '0'); }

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

  function fmtTs(v) {
    if (v === undefined || v === null) return '';
    const n = Number(v);
    if (!n || Number.isNaN(n) || n < 1000000) return v;
    const c = clockOf(Math.floor(n));
    return c.y + '-' + pad2(c.mo) + '-' + pad2(c.d) + ' ' + pad2(c.h) + ':' + pad2(c.mi) + ':' + pad2(c.s);
  }

  function statusClass(s) {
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
  function dateAdd(text, days) {
    const t = parseDay(text);
    if (Number.isNaN(t)) return text;
    return dayText(t + days * 86400000);
  }
  function dayDiff(a, b) { return Math.round((parseDay(b) - parseDay(a)) / 86400000); }
  function granText(g) { return g === 'minute' ? '按分钟' : g === 'hour' ? '按小时' : '按天'; }

  // Today in the server's zone when known, else the browser's.
  function localToday() {
    const c = clockOf(Math.floor(Date.now() / 1000));
    return c.y + '-' + pad2(c.mo) + '-' + pad2(c.d);
  }

  const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

  // ---------------------------------------------------------------------------
  // API calls.

  // GET through the browser's cookies. A 401 brings back the login card; a
  // reply that is not JSON fails with the start of its text. Error objects
  // with other statuses are handed back like successes.
  async function api(path) {
    const r = await fetch(path, { credentials: 'same-origin' });
    if (r.status === 401) {
      if (window.__kvNeedLogin) window.__kvNeedLogin();
      throw new Error('未登录');
    }
    const text = await r.text();
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new Error(text.slice(0, 200));
    }
  }

  async function post(path, body) {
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

  // ---------------------------------------------------------------------------
  // Charts.

  const charts = new Map();

  // Draws into the element with that id (nothing when it is absent). The
  // instance is kept per id and rebuilt when the view re-rendered the element.
  function chart(id, option) {
    const el = document.getElementById(id);
    if (!el) return;
    let inst = charts.get(id);
    if (inst && inst.getDom() !== el) { inst.dispose(); inst = null; }
    if (!inst) {
      inst = echarts.init(el, null, { renderer: 'canvas' });
      charts.set(id, inst);
    }
    inst.setOption(option, true);
    inst.resize();
  }

  window.addEventListener('resize', () => {
    for (const [id, inst] of charts) {
      if (inst.getDom().isConnected) inst.resize();
      else { inst.dispose(); charts.delete(id); }
    }
  });

  // Tooltips as canvas rich text: names from log lines are never parsed as
  // HTML, and the page's style policy stays untouched.
  function tip(trigger, extra) {
    return Object.assign({ trigger: trigger, renderMode: 'richText', confine: true }, extra || {});
  }

  function ring(id, items, opts) {
    const o = opts || {};
    chart(id, {
      color: PALETTE,
      tooltip: tip('item'),
      legend: { type: 'scroll', bottom: 0, textStyle: { fontSize: 11 } },
      series: [{
        type: 'pie',
        radius: o.thin ? ['55%', '68%'] : ['40%', '66%'],
        center: ['50%', '45%'],
        avoidLabelOverlap: true,
        label: { show: !!o.labels, formatter: (p) => p.name + ' ' + fmtNum(p.value), fontSize: 11 },
        data: items,
      }],
    });
  }

  // Labels skipped between two shown ones on a category axis of n points:
  // ceil(n / 24), and more where the chart is too narrow for 24 labels.
  function labelSkip(n, id) {
    const el = document.getElementById(id);
    const fit = Math.max(4, Math.floor((el ? el.clientWidth : 1200) / 60));
    return Math.max(Math.ceil(n / 24), Math.ceil(n / fit) - 1);
  }

  function namedCounts(list) {
    return (list || []).map((x) => ({ name: x.name ? String(x.name) : '(未知)', value: Number(x.count) || 0 }));
  }

  // Pairs a comparison series with the main one by its place in the span:
  // the day's index from the span's first day, and the hour and minute. Both
  // lines get the same slots, so a minute missing from either one shifts
  // nothing. A slot without a main point is 0, except after the last main
  // point of a span that ends today (the rest of today has not happened).
  function alignSeries(mainPts, cmpPts, gran, from, cmpFrom, endsToday, metric) {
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

  // ---------------------------------------------------------------------------
  // Table widgets.

  const CUT_KEYS = new Set(['uri', 'referer', 'ua', 'path', 'entry_uri', 'last_uri']);

  const dtable = {
    props: {
      rows: { type: Array, default: () => [] },
      cols: { type: Array, required: true },
      max: { type: Number, default: 300 },
    },
    computed: {
      shown() { return (this.rows || []).slice(0, this.max); },
    },
    methods: {
      cell(row, c) {
        const v = row[c.k];
        if (c.fmt === 'bytes') return fmtBytes(v);
        if (c.fmt === 'ts') return fmtTs(v);
        if (c.fmt === 'num' || c.r) return fmtNum(v);
        return (v === undefined || v === null) ? '' : v;
      },
      tdClass(row, c) {
        const cls = [];
        if (c.r) cls.push('r');
        if (CUT_KEYS.has(c.k)) cls.push('cut');
        if (c.c) cls.push(c.c(row[c.k], row));
        return cls;
      },
      tipOf(row, c) {
        if (c.r) return null;
        const v = row[c.k];
        return (v === undefined || v === null) ? '' : String(v);
      },
    },
    template: `
<div class="tbox">
  <table class="tbl">
    <thead><tr><th v-for="c in cols" :key="c.k" :class="{r: c.r}">{{ c.t }}</th></tr></thead>
    <tbody>
      <tr v-if="!shown.length"><td :colspan="cols.length" class="empty">暂无数据</td></tr>
      <tr v-for="(row, i) in shown" :key="i">
        <td v-for="c in cols" :key="c.k" :class="tdClass(row, c)" :title="tipOf(row, c)"><span v-if="c.k === 'spider_name' && row.is_fake" class="tag">假</span>{{ cell(row, c) }}</td>
      </tr>
    </tbody>
  </table>
</div>`,
  };

  const PCOLS = [
    ['pv', '浏览量(PV)', '浏览量(PV)'], ['uv', '访问量(UV)', '访问量(UV)'], ['ip', 'IP 数', 'IP数'],
    ['bytes', '流量', '流量(字节)'], ['request', '请求', '请求'], ['pc', 'PC', 'PC'], ['mobile', 'Mobile', 'Mobile'],
    ['get', 'GET', 'GET'], ['post', 'POST', 'POST'], ['slow', '慢请求', '慢请求'], ['spider', '蜘蛛', '蜘蛛'],
  ];

  function periodBytes(v) {
    const n = Number(v) || 0;
    if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return n + ' B';
  }

  const ptable = {
    props: {
      rows: { type: Array, default: () => [] },
      total: { type: Object, default: null },
      mode: { type: String, default: 'day' },
    },
    data() { return { cols: PCOLS }; },
    computed: {
      list() { return this.rows || []; },
      head() { return this.mode === 'hour' ? '时段' : '日期'; },
    },
    methods: {
      fmt(k, v) { return k === 'bytes' ? periodBytes(v) : fmtNum(v); },
      // The list as a CSV file built here: plain numbers, no quoting (labels
      // are dates and hours), CR LF lines, a byte-order mark for spreadsheets.
      exportCSV() {
        const lines = [[this.head].concat(PCOLS.map((c) => c[2])).join(',')];
        const line = (label, r) => [label].concat(PCOLS.map((c) => Number(r[c[0]]) || 0)).join(',');
        for (const r of this.list) lines.push(line(r.label, r));
        if (this.total) lines.push(line(this.total.label || '合计', this.total));
        const blob = new Blob(['\ufeff' + lines.join('\r\n')], { type: 'text/csv;charset=utf-8' });
        const a = document.createElement('a');
        a.href = URL.createObjectURL(blob);
        a.download = 'kestrovan-列表-' + this.mode + '.csv';
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      },
    },
    template: `
<div class="ptable">
  <div class="p-count"><span>共 {{ list.length }} 行</span><button class="btn" @click="exportCSV">导出 CSV</button></div>
  <div class="tbox tall">
    <table class="tbl">
      <thead><tr><th>{{ head }}</th><th v-for="c in cols" :key="c[0]" class="r">{{ c[1] }}</th></tr></thead>
      <tbody>
        <tr v-if="!list.length"><td colspan="12" class="empty">暂无数据</td></tr>
        <tr v-for="(r, i) in list" :key="i">
          <td class="nw">{{ r.label }}</td>
          <td v-for="c in cols" :key="c[0]" class="r" :class="{warn: c[0] === 'slow' && r.slow > 0}">{{ fmt(c[0], r[c[0]]) }}</td>
        </tr>
      </tbody>
      <tfoot v-if="total"><tr>
        <td>{{ total.label || '合计' }}</td>
        <td v-for="c in cols" :key="c[0]" class="r">{{ fmt(c[0], total[c[0]]) }}</td>
      </tr></tfoot>
    </table>
  </div>
</div>`,
  };

  // ---------------------------------------------------------------------------
  // The application.

  const MENU = [
    { key: 'overview', text: '概览' }, { key: 'site', text: '网站分析' }, { key: 'logs', text: '访问日志' },
    { key: 'visitor', text: '访客分析' }, { key: 'spider', text: '蜘蛛' }, { key: 'missing', text: '死链/404' },
    { key: 'setting', text: '设置' },
  ];
  const MENU_KEYS = new Set(MENU.map((m) => m.key));
  const RANGE_KEYS = [
    { key: 'today', text: '今日' }, { key: 'yesterday', text: '昨日' }, { key: '7', text: '近 7 天' },
    { key: '30', text: '近 30 天' }, { key: 'custom', text: '自定义' },
  ];
  const GRAN_KEYS = [{ key: 'auto', text: '自动' }, { key: 'minute', text: '分钟' }, { key: 'hour', text: '小时' }, { key: 'day', text: '天' }];
  const OV_METRICS = [{ key: 'pv', text: 'PV' }, { key: 'request', text: '请求数' }, { key: 'ip', text: '独立 IP' }, { key: 'uv', text: '访客数' }];
  const SITE_METRICS = [{ key: 'request', text: '请求数' }, { key: 'pv', text: 'PV' }, { key: 'ip', text: '独立 IP' }, { key: 'sent_bytes', text: '流量' }];
  const URI_ORDERS = [{ key: 'request', text: '请求数' }, { key: 'pv', text: 'PV' }, { key: 'sent_bytes', text: '流量' }, { key: 'ip', text: 'IP 数' }, { key: 'take', text: '耗时' }];
  const LOG_SIZE = 50;

  function hashKey() {
    const h = (location.hash || '').replace(/^#/, '');
    return MENU_KEYS.has(h) ? h : '';
  }

  function qs(params) {
    return new URLSearchParams(params).toString();
  }

  const app = createApp({
    data() {
      return {
        menu: MENU, rangeKeys: RANGE_KEYS, granKeys: GRAN_KEYS, ovMetrics: OV_METRICS,
        siteMetrics: SITE_METRICS, uriOrders: URI_ORDERS,
        // Shell.
        page: 'overview', logged: false, needInit: false, version: '', serverNow: '', tzName: '',
        pw: '', pw2: '', loginErr: '',
        siteList: [], siteID: 0, date: '', dates: [], todayStr: '',
        // Overview.
        ovKey: '30', ovFrom: '', ovTo: '', ovGran: 'auto', ovCompare: 'none', ovView: 'chart', ovDays: 30,
        trendMetric: 'pv', stView: 'chart',
        series: [], sites: [], topUri: [], referers: [], spiders: [], status: [],
        pts: [], cmpPts: [], cmpLabel: '', cmpFrom: '', rangeFrom: '', rangeTo: '', rangeGran: 'day',
        rangeSummary: {}, rangeLabel: '', ovPeriods: null, rt: {},
        // Site page.
        siteKey: 'today', siteFrom: '', siteTo: '', siteGran: 'auto', siteCompare: 'none', siteView: 'chart',
        siteMetric: 'request', uriOrder: 'request', uriKw: '',
        sm: {}, sitePts: [], siteCmp: [], siteCmpFrom: '', siteRangeFrom: '', siteRangeTo: '', siteRangeGran: 'day',
        siteSummary: {}, siteRangeLabel: '', siteCmpLabel: '', sitePeriods: null, minutePts: [], hours: [], uris: [],
        siteReferers: [], browser: [], os: [], method: [],
        // Log page.
        f: { uri: '', ip: '', status: '', only_page: -1, spider: -1, device: '', min_take: 0 },
        logPage: 1, logs: [], logTotal: 0,
        // Visitor, crawler, dead-link pages.
        ips: [], sessions: [], visBrowsers: [], visOS: [], spiders2: [], spiderURIs: [], missing: [], slow: [],
        // Settings.
        oldPw: '', newPw: '', pwMsg: '', aliasEdit: {},
      };
    },

    computed: {
      // Figure cards of the overview: the day rows of the chosen period only.
      sum() {
        const p = this.period(this.ovKey, this.ovFrom, this.ovTo);
        const s = { pv: 0, uv: 0, ip: 0, request: 0, spider: 0, slow: 0, sent_bytes: 0, recv_bytes: 0 };
        for (const r of this.series) {
          const d = r.date_str;
          if (!d || d < p.from || d > p.to) continue;
          for (const k in s) s[k] += Number(r[k]) || 0;
        }
        return s;
      },
      cur() { return this.siteList.find((s) => s.id === this.siteID) || null; },
      siteOneDay() {
        const p = this.period(this.siteKey, this.siteFrom, this.siteTo);
        return p.from === p.to;
      },
      siteCard() {
        if (this.siteOneDay) {
          const m = this.sm;
          return { pv: m.pv, uv: m.unique_uv, ip: m.unique_ip, request: m.request, spider: m.spider_request, slow: m.slow_count, sent_bytes: m.sent_bytes, recv_bytes: m.recv_bytes };
        }
        const s = this.siteSummary;
        return { pv: s.pv, uv: s.uv, ip: s.ip, request: s.request, spider: s.spider, slow: s.slow, sent_bytes: s.sent_bytes, recv_bytes: s.recv_bytes };
      },
      logLast() { return Math.max(1, Math.ceil(this.logTotal / LOG_SIZE)); },
      logExportHref() {
        return '/api/export?' + qs({ kind: 'logs', site_id: this.siteID, date: this.date, uri: this.f.uri, ip: this.f.ip, status: this.f.status, only_page: this.f.only_page, spider: this.f.spider });
      },
      uriCols() {
        return [{ k: 'uri', t: 'URL' }, { k: 'request', t: '请求', r: 1 }, { k: 'page_request', t: 'PV', r: 1 },
          { k: 'spider_request', t: '蜘蛛', r: 1 }, { k: 'unique_ip', t: 'IP 数', r: 1 }, { k: 'status_ok', t: '2xx', r: 1 },
          { k: 'status_err', t: '错误', r: 1 }, { k: 'take_sum', t: '总耗时(s)', r: 1 }, { k: 'take_max', t: '最慢(s)', r: 1 }];
      },
      ipCols() {
        return [{ k: 'ip', t: 'IP' }, { k: 'request', t: '请求', r: 1 }, { k: 'page_request', t: '页面', r: 1 },
          { k: 'spider_name', t: '蜘蛛' }, { k: 'ua_count', t: 'UA 数', r: 1 }, { k: 'uri_count', t: 'URL 数', r: 1 },
          { k: 'sent_bytes', t: '下行', r: 1, fmt: 'bytes' }, { k: 'browser', t: '浏览器' }, { k: 'ua', t: 'User-Agent' }];
      },
      sessionCols() {
        return [{ k: 'ip', t: 'IP' }, { k: 'device', t: '设备' }, { k: 'browser', t: '浏览器' }, { k: 'request', t: '请求数', r: 1 },
          { k: 'duration', t: '停留(秒)', r: 1 }, { k: 'entry_uri', t: '入口' }, { k: 'last_uri', t: '离开' },
          { k: 'referer', t: '来源' }, { k: 'ua', t: 'User-Agent' }];
      },
    },

    watch: {
      siteID() { this.logPage = 1; },
      date() { this.logPage = 1; },
    },

    mounted() {
      window.__kvNeedLogin = () => { this.logged = false; };
      const h = hashKey();
      if (h) this.page = h;
      const q = new URLSearchParams(location.search);
      if (q.get('view') === 'list') { this.ovView = 'list'; this.siteView = 'list'; }
      const site = q.get('site');
      if (site && /^\d+$/.test(site) && Number(site) > 0) this.siteID = Number(site);
      const date = q.get('date');
      if (date && DATE_RE.test(date)) this.date = date;
      setInterval(() => {
        if (this.logged && this.page === 'overview') this.loadRealtime();
      }, 10000);
      window.addEventListener('hashchange', () => {
        const k = hashKey();
        if (k && k !== this.page && this.logged) this.go(k);
      });
      this.checkSession();
    },

    methods: {
      fmtNum, fmtBytes, fmtTs, statusClass,

      // ----- shell -----
      async checkSession() {
        try {
          const s = await api('/api/session');
          this.needInit = !!s.need_init;
          this.version = s.version || '';
          this.serverNow = s.server_now || '';
          this.applyZone(s);
          this.logged = !!s.logged_in;
          if (this.logged) this.afterLogin();
        } catch (e) { /* the login card stays */ }
      },

      applyZone(s) {
        if (typeof s.utc_offset === 'number') serverOffset = s.utc_offset;
        this.tzName = s.tz || '';
      },

      async login() {
        this.loginErr = '';
        let r;
        if (this.needInit) {
          if (this.pw !== this.pw2) { this.loginErr = '两次输入不一致'; return; }
          r = await post('/api/password', { password: this.pw, old: '' });
        } else {
          r = await post('/api/login', { password: this.pw });
        }
        if (!r.ok) { this.loginErr = r.data.error || '失败'; return; }
        this.needInit = false;
        this.pw = ''; this.pw2 = '';
        this.logged = true;
        this.afterLogin();
      },

      async logout() {
        try { await post('/api/logout'); } catch (e) { /* logged out here anyway */ }
        this.logged = false;
        this.pw = '';
      },

      async afterLogin() {
        const h = hashKey();
        if (h) this.page = h;
        await this.loadDates();
        this.ovDays = this.overviewDays();
        await Promise.allSettled([this.loadOverview(), this.loadSites(), this.loadRange(), this.loadRealtime()]);
        setTimeout(() => {
          if (this.page !== 'overview') this.go(this.page);
          else this.drawTrend();
        }, 50);
      },

      async loadDates() {
        try {
          const d = await api('/api/dates');
          this.todayStr = d.today || '';
          let ds = Array.isArray(d.dates) ? d.dates.slice() : [];
          if (!ds.length && d.today) ds = [d.today];
          if (!this.date) this.date = ds.includes(d.today) ? d.today : (ds[0] || '');
          if (this.date && !ds.includes(this.date)) ds.unshift(this.date);
          this.dates = ds;
        } catch (e) { /* keeps what it had */ }
      },

      async loadSites() {
        try {
          const d = await api('/api/sites?days=7');
          this.siteList = Array.isArray(d.sites) ? d.sites : [];
          if (!this.siteID && this.siteList.length) this.siteID = this.siteList[0].id;
          const edit = {};
          for (const s of this.siteList) edit[s.id] = s.alias || '';
          this.aliasEdit = edit;
        } catch (e) { /* keeps what it had */ }
      },

      go(key) {
        this.page = key;
        window.scrollTo(0, 0);
        const main = document.getElementById('main');
        if (main) main.scrollTop = 0;
        history.replaceState(null, '', location.pathname + location.search + '#' + key);
        nextTick(() => {
          switch (key) {
            case 'overview': this.loadOverview(); this.loadRange(); this.loadRealtime(); break;
            case 'site': this.loadSite(); break;
            case 'logs': this.loadLogs(); break;
            case 'visitor': this.loadVisitor(); break;
            case 'spider': this.loadSpider(); break;
            case 'missing': this.loadMissing(); break;
            default: break;
          }
        });
      },

      today() { return this.todayStr || localToday(); },

      // Period of a range key; for "custom" the inputs are filled with the
      // values used.
      period(key, from, to) {
        const T = this.today();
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
      },

      exportHref(kind) {
        return '/api/export?' + qs({ kind: kind, site_id: this.siteID, date: this.date });
      },

      // ----- overview -----
      // Days the overview call must cover so that the chosen period's days
      // are in its series (it always ends today).
      overviewDays() {
        const p = this.period(this.ovKey, this.ovFrom, this.ovTo);
        const n = dayDiff(p.from, this.today()) + 1;
        return Math.min(365, Math.max(1, n || 1));
      },

      setOvKey(k) {
        this.ovKey = k;
        if (k === 'custom') {
          const p = this.period(k, this.ovFrom, this.ovTo);
          this.ovFrom = p.from; this.ovTo = p.to;
        }
        this.ovDays = this.overviewDays();
        this.loadRange();
        this.loadOverview();
      },
      ovCustomChanged() {
        this.ovDays = this.overviewDays();
        this.loadRange();
        this.loadOverview();
      },
      setOvGran(g) { this.ovGran = g; this.loadRange(); },
      setTrendMetric(m) { this.trendMetric = m; this.drawTrend(); },
      setOvCompare(c, on) { this.ovCompare = on ? c : 'none'; this.loadRange(); },
      setOvView(v) {
        this.ovView = v;
        if (v === 'list') this.loadOvPeriods();
        else nextTick(() => this.drawTrend());
      },
      setStView(v) {
        this.stView = v;
        if (v === 'chart') nextTick(() => this.drawStatus());
      },
      refreshOverview() {
        this.loadOverview();
        this.loadRange();
        this.loadRealtime();
      },

      async loadOverview() {
        let d;
        try { d = await api('/api/overview?days=' + this.ovDays); } catch (e) { return; }
        this.series = d.series || [];
        this.sites = d.sites || [];
        this.topUri = d.top_uri || [];
        this.referers = d.referers || [];
        this.spiders = d.spiders || [];
        this.status = d.status || [];
        if (this.ovView === 'list') this.loadOvPeriods();
        nextTick(() => this.drawStatus());
      },

      async loadRealtime() {
        try {
          const d = await api('/api/realtime');
          if (d && !d.error) this.rt = d;
        } catch (e) { /* keeps the last figures */ }
      },

      rangeURL(siteID, key, from, to, gran, compare) {
        const p = this.period(key, from, to);
        const q = {};
        if (siteID) q.site_id = siteID;
        q.from = p.from; q.to = p.to;
        if (gran !== 'auto') q.granularity = gran;
        if (compare !== 'none') q.compare = compare;
        return '/api/range?' + qs(q);
      },

      rangeLabelOf(d, compare, cmpLabel) {
        let s = d.from + ' ~ ' + d.to + '（' + granText(d.granularity);
        if (compare !== 'none' && d.compare) s += ' · 对比' + cmpLabel;
        return s + '）';
      },

      async loadRange() {
        if (this.ovKey === 'custom') {
          const p = this.period('custom', this.ovFrom, this.ovTo);
          this.ovFrom = p.from; this.ovTo = p.to;
        }
        let d;
        try { d = await api(this.rangeURL(0, this.ovKey, this.ovFrom, this.ovTo, this.ovGran, this.ovCompare)); } catch (e) { return; }
        this.pts = d.points || [];
        this.rangeSummary = d.summary || {};
        this.rangeFrom = d.from || ''; this.rangeTo = d.to || '';
        this.rangeGran = d.granularity || 'day';
        this.cmpPts = (d.compare && d.compare.points) || [];
        this.cmpLabel = (d.compare && d.compare.label) || '';
        this.cmpFrom = (d.compare && d.compare.from) || '';
        this.rangeLabel = d.from ? this.rangeLabelOf(d, this.ovCompare, this.cmpLabel) : '';
        nextTick(() => {
          this.drawTrend();
          this.drawPerf();
        });
        if (this.ovView === 'list') this.loadOvPeriods();
      },

      async loadOvPeriods() {
        const p = this.period(this.ovKey, this.ovFrom, this.ovTo);
        try {
          const d = await api('/api/periods?' + qs({ from: p.from, to: p.to }));
          if (d && d.rows) this.ovPeriods = d;
        } catch (e) { /* keeps the table */ }
      },

      // Labels and values of a metric, with the comparison aligned to it.
      trendData(pts, cmpPts, gran, from, cmpFrom, to, metric) {
        if (cmpPts.length) {
          return alignSeries(pts, cmpPts, gran, from, cmpFrom, to === this.today(), metric);
        }
        return { labels: pts.map((p) => p.label), a: pts.map((p) => Number(p[metric]) || 0), b: [] };
      },

      drawTrend() {
        if (this.page !== 'overview' || this.ovView !== 'chart') return;
        const t = this.trendData(this.pts, this.cmpPts, this.rangeGran, this.rangeFrom, this.cmpFrom, this.rangeTo, this.trendMetric);
        const metricName = (OV_METRICS.find((m) => m.key === this.trendMetric) || {}).text || '';
        const series = [{
          name: metricName, type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, data: t.a,
          itemStyle: { color: '#3b82f6' }, lineStyle: { color: '#3b82f6', width: 2 },
          areaStyle: { color: '#3b82f6', opacity: 0.15 },
        }];
        const hasCmp = this.cmpPts.length > 0;
        if (hasCmp) {
          series.push({
            name: this.cmpLabel || '对比', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, data: t.b,
            itemStyle: { color: '#9ca3af' }, lineStyle: { color: '#9ca3af', width: 1, type: 'dashed' },
          });
        }
        chart('ch-trend', {
          tooltip: tip('axis'),
          legend: { show: hasCmp, top: 0 },
          grid: { left: 56, right: 24, top: hasCmp ? 32 : 16, bottom: 28 },
          xAxis: { type: 'category', data: t.labels, boundaryGap: false },
          yAxis: { type: 'value', minInterval: 1 },
          series: series,
        });
      },

      drawPerf() {
        if (this.page !== 'overview' || !this.pts.length) return;
        const labels = this.pts.map((p) => p.label);
        chart('ch-perf', {
          tooltip: tip('axis'),
          legend: { top: 0 },
          grid: { left: 56, right: 56, top: 32, bottom: 28 },
          xAxis: { type: 'category', data: labels },
          yAxis: [{ type: 'value', name: 'QPS' }, { type: 'value', name: 'ms' }],
          series: [
            { name: 'QPS', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, yAxisIndex: 0, itemStyle: { color: '#10b981' },
              data: this.pts.map((p) => +(Number(p.qps) || 0).toFixed(3)) },
            { name: '平均响应耗时(ms)', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, yAxisIndex: 1, itemStyle: { color: '#f59e0b' },
              data: this.pts.map((p) => +((Number(p.take_avg) || 0) * 1000).toFixed(1)) },
          ],
        });
        const mb = (v) => +((Number(v) || 0) / 1048576).toFixed(2);
        chart('ch-traffic', {
          tooltip: tip('axis', { valueFormatter: (v) => v + ' MB' }),
          legend: { top: 0 },
          grid: { left: 56, right: 24, top: 32, bottom: 28 },
          xAxis: { type: 'category', data: labels },
          yAxis: { type: 'value', name: 'MB' },
          series: [
            { name: '上行', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, itemStyle: { color: '#8b5cf6' }, data: this.pts.map((p) => mb(p.recv_bytes)) },
            { name: '下行', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, itemStyle: { color: '#0ea5e9' }, areaStyle: { opacity: 0.12 }, data: this.pts.map((p) => mb(p.sent_bytes)) },
          ],
        });
      },

      drawStatus() {
        if (this.page !== 'overview' || this.stView !== 'chart') return;
        ring('ch-status', this.status.map((s) => ({ name: 'HTTP ' + s.status, value: Number(s.count) || 0 })), { labels: true });
      },

      openSite(id) {
        this.siteID = id;
        this.go('site');
      },

      // ----- site page -----
      async loadSite() {
        if (!this.siteID) return;
        this.syncSiteDay();
        const id = this.siteID, date = this.date;
        let sum, trend, refs;
        try {
          [sum, trend, refs] = await Promise.all([
            api(`/api/site/${id}/summary?` + qs({ date })),
            api(`/api/site/${id}/trend?` + qs({ date, mode: 'minute' })),
            api(`/api/site/${id}/referers?` + qs({ date })),
          ]);
        } catch (e) { return; }
        this.sm = sum.metric || {};
        if (!this.dates.length && Array.isArray(sum.dates)) this.dates = sum.dates;
        this.browser = sum.device || [];
        this.os = sum.os || [];
        this.method = sum.method || [];
        this.minutePts = trend.points || [];
        this.hours = this.buildHours(this.minutePts);
        this.siteReferers = (refs.referers || []).filter((r) => r.referer);
        this.loadUris();
        this.loadSiteRange();
        if (this.siteView === 'list') this.loadSitePeriods();
        nextTick(() => this.drawSiteRings());
      },

      buildHours(pts) {
        const rows = [];
        for (let h = 0; h < 24; h++) rows.push({ label: pad2(h) + ':00', request: 0, pv: 0, spider: 0, slow: 0 });
        for (const p of pts) {
          const r = rows[Number(p.hour)];
          if (!r) continue;
          r.request += Number(p.request) || 0;
          r.pv += Number(p.page_request) || 0;
          r.spider += Number(p.spider) || 0;
          r.slow += Number(p.slow) || 0;
        }
        return rows;
      },

      // A one-day range and the day selector name the same day, so that the
      // cards (day figures) and the trend (range points) agree.
      syncSiteDay() {
        const p = this.period(this.siteKey, this.siteFrom, this.siteTo);
        if (p.from !== p.to) return;
        this.date = p.from;
        if (!this.dates.includes(p.from)) this.dates = [p.from].concat(this.dates);
      },

      siteDayChanged() {
        if (this.siteOneDay) {
          const T = this.today();
          if (this.date === T) this.siteKey = 'today';
          else if (this.date === dateAdd(T, -1)) this.siteKey = 'yesterday';
          else { this.siteKey = 'custom'; this.siteFrom = this.date; this.siteTo = this.date; }
        }
        this.loadSite();
      },

      setSiteKey(k) {
        this.siteKey = k;
        if (k === 'custom') {
          const p = this.period(k, this.siteFrom, this.siteTo);
          this.siteFrom = p.from; this.siteTo = p.to;
        }
        this.loadSite();
      },
      siteCustomChanged() { this.loadSite(); },
      setSiteGran(g) { this.siteGran = g; this.loadSiteRange(); },
      setSiteMetric(m) { this.siteMetric = m; this.drawSiteTrend(); },
      setSiteCompare(c, on) { this.siteCompare = on ? c : 'none'; this.loadSiteRange(); },
      setSiteView(v) {
        this.siteView = v;
        if (v === 'list') this.loadSitePeriods();
        else nextTick(() => this.drawSiteTrend());
      },
      setUriOrder(o) { this.uriOrder = o; this.loadUris(); },

      async loadUris() {
        if (!this.siteID) return;
        try {
          const d = await api(`/api/site/${this.siteID}/uris?` + qs({ date: this.date, order: this.uriOrder, limit: 100, kw: this.uriKw }));
          this.uris = d.uris || [];
        } catch (e) { /* keeps the list */ }
      },

      async loadSiteRange() {
        if (!this.siteID) return;
        if (this.siteKey === 'custom') {
          const p = this.period('custom', this.siteFrom, this.siteTo);
          this.siteFrom = p.from; this.siteTo = p.to;
        }
        let d;
        try { d = await api(this.rangeURL(this.siteID, this.siteKey, this.siteFrom, this.siteTo, this.siteGran, this.siteCompare)); } catch (e) { return; }
        this.sitePts = d.points || [];
        this.siteSummary = d.summary || {};
        this.siteRangeFrom = d.from || ''; this.siteRangeTo = d.to || '';
        this.siteRangeGran = d.granularity || 'day';
        this.siteCmp = (d.compare && d.compare.points) || [];
        this.siteCmpFrom = (d.compare && d.compare.from) || '';
        const label = (d.compare && d.compare.label) || '';
        this.siteCmpLabel = label;
        this.siteRangeLabel = d.from ? this.rangeLabelOf(d, this.siteCompare, label) : '';
        nextTick(() => this.drawSiteTrend());
      },

      async loadSitePeriods() {
        if (!this.siteID) return;
        const p = this.period(this.siteKey, this.siteFrom, this.siteTo);
        try {
          const d = await api(`/api/site/${this.siteID}/periods?` + qs({ from: p.from, to: p.to }));
          if (d && d.rows) this.sitePeriods = d;
        } catch (e) { /* keeps the table */ }
      },

      drawSiteTrend() {
        if (this.page !== 'site' || this.siteView !== 'chart') return;
        const metric = this.siteMetric;
        let t;
        if (this.sitePts.length) {
          t = this.trendData(this.sitePts, this.siteCmp, this.siteRangeGran, this.siteRangeFrom, this.siteCmpFrom, this.siteRangeTo, metric);
        } else {
          // Without range points, the day's minute points (ip there is ip_count).
          const key = metric === 'pv' ? 'page_request' : metric === 'ip' ? 'ip_count' : metric;
          t = { labels: this.minutePts.map((p) => pad2(p.hour) + ':' + pad2(p.minute)), a: this.minutePts.map((p) => Number(p[key]) || 0), b: [] };
        }
        const n = t.labels.length;
        const bytes = metric === 'sent_bytes';
        const series = [{
          name: (SITE_METRICS.find((m) => m.key === metric) || {}).text || '', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false,
          data: t.a, itemStyle: { color: '#22c55e' }, lineStyle: { color: '#22c55e', width: 2 }, areaStyle: { color: '#22c55e', opacity: 0.18 },
        }];
        const hasCmp = t.b.length > 0;
        if (hasCmp) {
          series.push({
            name: this.siteCmpLabel || '对比', type: 'line', smooth: true, smoothMonotone: 'x', sampling: 'lttb', showSymbol: false, data: t.b,
            itemStyle: { color: '#9ca3af' }, lineStyle: { color: '#9ca3af', width: 1, type: 'dashed' },
          });
        }
        chart('ch-site-trend', {
          tooltip: tip('axis', bytes ? { valueFormatter: (v) => fmtBytes(v) } : {}),
          legend: { show: hasCmp, top: 0 },
          grid: { left: 64, right: 24, top: hasCmp ? 32 : 16, bottom: 28 },
          xAxis: { type: 'category', data: t.labels, boundaryGap: false, axisLabel: { interval: (i) => i % (labelSkip(n, 'ch-site-trend') + 1) === 0 } },
          yAxis: { type: 'value', axisLabel: bytes ? { formatter: (v) => fmtBytes(v) } : {} },
          series: series,
        });
      },

      drawSiteRings() {
        if (this.page !== 'site') return;
        const names = [['status_200', 'HTTP 200'], ['status_404', 'HTTP 404'], ['status_499', 'HTTP 499'], ['status_500', 'HTTP 500'],
          ['status_502', 'HTTP 502'], ['status_504', 'HTTP 504'], ['status_other', 'HTTP 其他']];
        const st = names.map(([k, name]) => ({ name, value: this.minutePts.reduce((a, p) => a + (Number(p[k]) || 0), 0) }))
          .filter((x) => x.value > 0);
        ring('ch-site-status', st);
        ring('ch-site-browser', namedCounts(this.browser));
        ring('ch-site-os', namedCounts(this.os));
        ring('ch-site-method', namedCounts(this.method), { thin: true });
      },

      // ----- log page -----
      logsReset() { this.logPage = 1; this.loadLogs(); },
      logGo(n) { this.logPage = Math.min(Math.max(1, n), this.logLast); this.loadLogs(); },

      async loadLogs() {
        if (!this.siteID) return;
        const q = {
          uri: this.f.uri, ip: this.f.ip, status: this.f.status, only_page: this.f.only_page, spider: this.f.spider,
          device: this.f.device, min_take: this.f.min_take || 0, site_id: this.siteID, date: this.date, page: this.logPage, size: LOG_SIZE,
        };
        try {
          const d = await api('/api/logs?' + qs(q));
          this.logs = d.logs || [];
          this.logTotal = Number(d.total) || 0;
        } catch (e) { /* keeps the page */ }
      },

      // ----- visitor page -----
      async loadVisitor() {
        if (!this.siteID) return;
        const id = this.siteID, date = this.date;
        let ips, dev, ses;
        try {
          [ips, dev, ses] = await Promise.all([
            api(`/api/site/${id}/ips?` + qs({ date, limit: 200 })),
            api(`/api/site/${id}/devices?` + qs({ date })),
            api(`/api/site/${id}/sessions?` + qs({ date, limit: 200 })),
          ]);
        } catch (e) { return; }
        // The address list has no browser of its own: take the one of the
        // address's busiest session, where the session list has it.
        const browserOf = new Map();
        for (const x of ses.sessions || []) if (x.ip && x.browser && !browserOf.has(x.ip)) browserOf.set(x.ip, x.browser);
        this.ips = (ips.ips || []).map((r) => (r.browser || !browserOf.has(r.ip) ? r : Object.assign({}, r, { browser: browserOf.get(r.ip) })));
        this.visBrowsers = dev.browsers || [];
        this.visOS = dev.os || [];
        this.sessions = ses.sessions || [];
        nextTick(() => {
          if (this.page !== 'visitor') return;
          ring('ch-vis-browser', namedCounts(this.visBrowsers), { labels: true });
          ring('ch-vis-os', namedCounts(this.visOS), { labels: true });
        });
      },

      // ----- crawler page -----
      async loadSpider() {
        if (!this.siteID) return;
        const id = this.siteID, date = this.date;
        let sp, us;
        try {
          [sp, us] = await Promise.all([
            api(`/api/site/${id}/spiders?` + qs({ date })),
            // Ordered by crawler requests, so that a URL crawlers hit most but
            // people rarely visit is among them.
            api(`/api/site/${id}/uris?` + qs({ date, order: 'spider', limit: 100 })),
          ]);
        } catch (e) { return; }
        this.spiders2 = sp.spiders || [];
        this.spiderURIs = (us.uris || []).filter((u) => Number(u.spider_request) > 0)
          .sort((a, b) => Number(b.spider_request) - Number(a.spider_request)).slice(0, 50);
        nextTick(() => this.drawSpiderBars());
      },

      drawSpiderBars() {
        if (this.page !== 'spider') return;
        const hours = [];
        for (let h = 0; h < 24; h++) hours.push(h + ':00');
        const series = this.spiders2.slice(0, 6).map((s, i) => ({
          name: String(s.name || '(未知)'), type: 'bar', stack: 'all', itemStyle: { color: PALETTE[i] },
          data: hours.map((_, h) => Number(s['h' + h]) || 0),
        }));
        chart('ch-spider', {
          tooltip: tip('axis'),
          legend: { bottom: 0, type: 'scroll' },
          grid: { left: 56, right: 24, top: 16, bottom: 56 },
          xAxis: { type: 'category', data: hours },
          yAxis: { type: 'value', minInterval: 1 },
          series: series,
        });
      },

      // ----- dead-link page -----
      async loadMissing() {
        if (!this.siteID) return;
        const id = this.siteID, date = this.date;
        let m, s;
        try {
          [m, s] = await Promise.all([
            api(`/api/site/${id}/missing?` + qs({ date })),
            api(`/api/site/${id}/slow?` + qs({ date })),
          ]);
        } catch (e) { return; }
        this.missing = m.missing || [];
        this.slow = s.slow || [];
      },

      // ----- settings -----
      async saveAlias(id) {
        try { await post('/api/alias', { id: id, alias: this.aliasEdit[id] || '' }); } catch (e) { /* reloaded anyway */ }
        await this.loadSites();
      },

      async changePw() {
        this.pwMsg = '';
        let r;
        try { r = await post('/api/password', { password: this.newPw, old: this.oldPw }); } catch (e) { this.pwMsg = '失败'; return; }
        if (r.ok) {
          this.pwMsg = '已修改';
          this.oldPw = ''; this.newPw = '';
        } else {
          this.pwMsg = r.data.error || '失败';
        }
      },
    },
  });

  // The formatting rules, for the browser tests.
  window.kvFormat = Object.freeze({ fmtNum, fmtBytes, fmtTs, statusClass, dateAdd, dayDiff, granText, periodBytes, alignSeries });

  app.component('dtable', dtable);
  app.component('ptable', ptable);
  app.mount('#app');
})();
