// What the health check says of the network input: the totals over every
// sender `listen` counted, without the senders' addresses (the health
// check needs no login).
#pragma once

#include "api/db.h"

namespace kestrovan::api {

// {"senders", "received", "parsed", "failed", "lost", "refused"}: senders
// named by address, and the sums of their figures (zeros when nothing was
// ever received over the network); null when they cannot be read.
Json SenderTotals(Db& db);

}  // namespace kestrovan::api
