// The network senders `listen` counted (store/senders.h): every sender with
// its figures for the settings page, and their totals for the health check.
#include "api/senders.h"

#include "api/handlers.h"
#include "api/reply.h"
#include "store/senders.h"

namespace kestrovan::api {
namespace {

Result<std::vector<store::SenderRow>> readSenders(Db& db) {
  // A failed lease is passed on as the error, and rows are read only while the lease is held.
  auto lease = db.Acquire();
  if (!lease) return Fail(lease.error());
  return store::ReadSenders(**lease);
}

}  // namespace

Json SenderTotals(Db& db) {
  auto rows = readSenders(db);
  // When the rows cannot be read, the result is null and not zeros, so a failed read is not
  // mistaken for no traffic.
  if (!rows) return nullptr;
  int64_t senders = 0, received = 0, parsed = 0, failed = 0, lost = 0, refused = 0;
  for (const store::SenderRow& s : *rows) {
    // A row whose address is "*" is not counted as a sender, but its figures still join every sum.
    senders += s.address != "*";
    received += s.received;
    parsed += s.parsed;
    failed += s.failed;
    lost += s.lost;
    refused += s.refused;
  }
  return Json{{"senders", senders}, {"received", received}, {"parsed", parsed},
              {"failed", failed},   {"lost", lost},         {"refused", refused}};
}

void hSenders(Context& c, const Request& r, Response& w) {
  // Any read failure becomes a 500 carrying the store's message.
  auto rows = readSenders(c.db);
  if (!rows) {
    writeErr(w, 500, rows.error().message);
    return;
  }
  Json list = Json::array();
  for (const store::SenderRow& s : *rows) {
    // The list carries each sender's address. The route table puts this handler behind login,
    // unlike health.
    list.push_back(Json{{"transport", s.transport},
                        {"address", s.address},
                        {"received", s.received},
                        {"parsed", s.parsed},
                        {"failed", s.failed},
                        {"lost", s.lost},
                        {"refused", s.refused},
                        {"first_seen", s.first_seen},
                        {"last_seen", s.last_seen}});
  }
  writeJSON(w, Json{{"senders", std::move(list)}});
}

}  // namespace kestrovan::api
