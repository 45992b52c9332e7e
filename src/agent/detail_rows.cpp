/*
 * Copies one request's record fields, its classification and the ids of its texts into a store
 * detail row, one field at a time.
 */
#include "agent/detail_rows.h"

namespace kestrovan::agent {

void FillDetailRow(store::DetailRow& row, const model::AccessRecord& r, const agg::Classified& c,
                   int64_t site_id, const DetailIDs& ids, double slow_time) {
  row.site_id = site_id;
  row.ts = r.time;
  row.date = c.date;
  row.uri_id = ids.uri;
  row.ip_id = ids.ip;
  row.referer_id = ids.referer;
  row.ua_id = ids.ua;
  row.method_id = ids.method;
  row.status = r.status;
  row.sent_bytes = r.resp_bytes;
  row.recv_bytes = r.req_bytes;
  // Seconds become whole milliseconds, truncated by the cast: 0.0127 s gives 12.
  row.take_ms = static_cast<int64_t>(r.take_time * 1000);
  row.is_page = c.is_page;
  row.is_spider = c.is_spider;
  row.is_fake = c.is_fake;
  // Inclusive: a take_time equal to slow_time counts as slow.
  row.is_slow = r.take_time >= slow_time;
  row.spider_id = c.spider_id;
  row.device.assign(c.device);
  row.browser.assign(c.browser);
}

}  // namespace kestrovan::agent
