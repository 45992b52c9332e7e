// The detail row of one request: what the agent collects per request with
// detail storage on, from the record, its classification and the ids of its
// texts.
#pragma once

#include <cstdint>

#include "agg/aggregator.h"
#include "model/access_record.h"
#include "store/detail_row.h"

namespace kestrovan::agent {

// The ids of a row's five texts, in the order Store::CachedDetailIDs gives them.
struct DetailIDs {
  int64_t uri = 0, ip = 0, referer = 0, ua = 0, method = 0;
};

// Fills `row` (reused or fresh; every field is set) for request `r` of
// site `site_id` as classified by `c`. Texts are the full, untruncated ones
// behind `ids`. A request is slow when it took `slow_time` seconds or more.
void FillDetailRow(store::DetailRow& row, const model::AccessRecord& r, const agg::Classified& c,
                   int64_t site_id, const DetailIDs& ids, double slow_time);

}  // namespace kestrovan::agent
