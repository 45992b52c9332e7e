// Kestrovan web interface: Vue components over the JSON API, their templates
// compiled when the executable is built (web/compile.mjs), so the page runs on
// Vue's runtime-only build without 'unsafe-eval'.
//
// Everything that comes from a log line (URLs, referers, user agents, hosts,
// methods, crawler names, aliases) is hostile. It reaches the page only
// through text interpolation and attribute bindings (the build refuses
// v-html and innerHTML), and charts draw their tooltips as canvas rich text,
// not HTML.
import { createApp } from 'vue';
import App from './app.vue';
import { dateAdd, dayDiff, fmtBytes, fmtDistinct, fmtNum, fmtTs, granText, periodBytes, statusClass, textOf } from './format.js';
import { compareText, slotSeries, valuesOf } from './series.js';

// The formatting rules, for the browser tests.
window.kvFormat = Object.freeze({ fmtNum, fmtBytes, fmtTs, statusClass, dateAdd, dayDiff, granText, periodBytes, textOf, fmtDistinct, slotSeries, valuesOf, compareText });

createApp(App).mount('#app');
