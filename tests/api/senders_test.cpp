// The network senders over the API: the list behind a login, the totals in
// the health check without addresses.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "store/senders.h"

namespace kestrovan::testing {
namespace {

class SendersTest : public ApiTest {};

TEST_F(SendersTest, ListAndHealthTotals) {
  Replay(DefaultLog());
  {
    // The rows go in through the store directly, inside a block, so this handle is closed before
    // StartServer opens the same database file.
    auto d = store::Database::Open(db_);
    ASSERT_TRUE(d);
    ASSERT_TRUE(store::EnsureSenderTable(*d));
    const std::vector<store::SenderRow> rows = {
        {"udp", "192.0.2.1", 100, 98, 2, 1, 0, 1000, 2000},
        {"udp", "*", 0, 0, 0, 7, 0, 1500, 1500},
        {"tls", "2001:db8::5", 10, 10, 0, 0, 0, 1100, 1200},
        {"tcp", "203.0.113.9", 0, 0, 0, 0, 4, 1300, 1400},
    };
    ASSERT_TRUE(store::AddSenderCounts(*d, rows));
  }
  StartServer();
  EXPECT_EQ(GetAnon("/api/senders").status, 401);
  Login();
  Reply r = Get("/api/senders");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json::parse(R"({"senders":[
    {"transport":"tcp","address":"203.0.113.9","received":0,"parsed":0,"failed":0,"lost":0,
     "refused":4,"first_seen":1300,"last_seen":1400},
    {"transport":"tls","address":"2001:db8::5","received":10,"parsed":10,"failed":0,"lost":0,
     "refused":0,"first_seen":1100,"last_seen":1200},
    {"transport":"udp","address":"*","received":0,"parsed":0,"failed":0,"lost":7,
     "refused":0,"first_seen":1500,"last_seen":1500},
    {"transport":"udp","address":"192.0.2.1","received":100,"parsed":98,"failed":2,"lost":1,
     "refused":0,"first_seen":1000,"last_seen":2000}]})"));

  Reply h = GetAnon("/api/health");
  ASSERT_EQ(h.status, 200);
  // Four rows but three senders: the "*" row is left out of the count, while its 7 lost still adds
  // in. Received 100+10+0+0=110, parsed 98+10=108, lost 1+7=8, refused 0+4=4.
  EXPECT_EQ(h.json["network"], Json::parse(R"({"senders":3,"received":110,"parsed":108,
    "failed":2,"lost":8,"refused":4})"));
  // The anonymous health reply gives only totals; no sender address may appear anywhere in its
  // body.
  EXPECT_EQ(h.body.find("192.0.2.1"), std::string::npos);
}

// A database that never listened on the network: no senders, zero totals.
TEST_F(SendersTest, NoTableIsNoSenders) {
  Replay(DefaultLog());
  StartServer();
  Login();
  Reply r = Get("/api/senders");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json::parse(R"({"senders":[]})"));
  // Without the sender table the totals still appear, as zeros.
  EXPECT_EQ(GetAnon("/api/health").json["network"]["received"], 0);
}

}  // namespace
}  // namespace kestrovan::testing
