// The per-minute values, listed once. Everything that spells them out (the
// aggregator's pending counters, the snapshot's MinuteDelta, the flush that
// fills one from the other, the metric_minute upsert and its binding) is made
// from this list, so a new per-minute counter is one line here plus the
// increment that feeds it (and its column in main_schema.sql).
//
// KV_MINUTE_VALUES(ADD, MAX) calls, in the column order of metric_minute
// after its four key columns (date, site_id, hour, minute):
//   ADD(type, field, column): a count since the previous flush; the minute
//       keeps it pending, the snapshot carries it as a delta, the store adds
//       it to the stored value;
//   MAX(type, field, column): a peak or an absolute figure the flush
//       computes; the store keeps the larger of stored and new.
#pragma once

#define KV_MINUTE_VALUES(ADD, MAX)               \
  ADD(int64_t, request, "request")               \
  ADD(int64_t, page_req, "page_request")         \
  ADD(int64_t, sent_bytes, "sent_bytes")         \
  ADD(int64_t, recv_bytes, "recv_bytes")         \
  MAX(int64_t, sec_req, "sec_request")           \
  MAX(int64_t, sec_sent_bytes, "sec_sent_bytes") \
  MAX(int64_t, sec_recv_bytes, "sec_recv_bytes") \
  ADD(double, take_sum, "take_sum")              \
  ADD(int64_t, take_count, "take_count")         \
  MAX(double, take_max, "take_max")              \
  ADD(int64_t, method_get, "method_get")         \
  ADD(int64_t, method_post, "method_post")       \
  ADD(int64_t, gzip, "gzip")                     \
  ADD(int64_t, pc, "pc")                         \
  ADD(int64_t, mobile, "mobile")                 \
  ADD(int64_t, spider, "spider")                 \
  ADD(int64_t, fake, "fake")                     \
  ADD(int64_t, slow, "slow")                     \
  ADD(int64_t, status_200, "status_200")         \
  ADD(int64_t, status_404, "status_404")         \
  ADD(int64_t, status_499, "status_499")         \
  ADD(int64_t, status_500, "status_500")         \
  ADD(int64_t, status_502, "status_502")         \
  ADD(int64_t, status_504, "status_504")         \
  ADD(int64_t, status_other, "status_other")     \
  MAX(int64_t, ip_count, "ip_count")             \
  MAX(int64_t, uv_count, "uv_count")

// Helpers for the expansions.
#define KV_MINUTE_FIELD(type, field, column) type field = 0;
#define KV_MINUTE_NONE(type, field, column)
#define KV_MINUTE_COUNT(type, field, column) +1
