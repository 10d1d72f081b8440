// The address book on its own: which addresses it takes, its bounds (the
// whole book and each source's share), what it passes on and offers to the
// dialer, and its file: a round trip, an atomic rewrite, and damaged files
// that are logged and ignored.

#include "p2p/address_book.h"

#include "common/process.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vlt::p2p {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

constexpr int64_t kNow = 1'800'000'000;

using testsupport::Capture;

std::string Addr(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":7000"; }

// `n` learned entries, last seen at kNow - n + i (the last is the newest).
std::vector<AddrEntry> Learned(int first, int n) {
  std::vector<AddrEntry> out;
  for (int i = 0; i < n; ++i) out.push_back({Addr(first + i), kNow - n + i});
  return out;
}

std::vector<std::string> Addresses(const std::vector<KnownAddress>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.address);
  return out;
}

TEST(AddressBookTest, OnlyDialableAddressesAreTaken) {
  struct Case {
    const char* address;
    bool dialable;
  };
  const Case cases[] = {
      {"127.0.0.1:30333", true},  {"10.1.2.3:1", true},      {"[2001:db8::1]:65535", true},
      {"[::1]:30333", true},      {"0.0.0.0:30333", false},  {"[::]:30333", false},
      {"224.0.0.1:30333", false}, {"255.255.255.255:1", false}, {"[ff02::1]:30333", false},
      {"127.0.0.1:0", false},     {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
      {"127.0.0.1", false},       {"127.0.0.1:", false},     {"example.org:30333", false},
      {"2001:db8::1:30333", false}, {"[127.0.0.1]:30333", false}, {":30333", false},
      {"127.0.0.1:30333x", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DialableAddress(c.address), c.dialable) << c.address;

  Capture log;
  testutil::TempDir dir;
  AddressBook book((dir.path() / "peers.json").string(), log.logger);
  const std::vector<AddrEntry> mixed = {{"example.org:1", kNow}, {"10.0.0.9:7000", kNow}, {"0.0.0.0:1", kNow}};
  EXPECT_EQ(book.AddLearned(mixed, "10.9.9.9", kNow), 1u);
  book.MarkSeen("0.0.0.0:7000", kNow);
  EXPECT_THAT(Addresses(book.Entries()), ElementsAre("10.0.0.9:7000"));
  // Loopback addresses only from a peer on loopback: a remote peer cannot
  // point the node at its own machine.
  const std::vector<AddrEntry> local = {{"127.0.0.1:22", kNow}, {"[::1]:25", kNow}, {"127.8.0.1:80", kNow}};
  EXPECT_EQ(book.AddLearned(local, "10.9.9.9", kNow), 0u);
  EXPECT_EQ(book.AddLearned(local, "::1", kNow), 3u);
}

TEST(AddressBookTest, OneSourceFillsOnlyItsShareAndTheBookStaysBounded) {
  Capture log;
  testutil::TempDir dir;
  AddressBook book((dir.path() / "peers.json").string(), log.logger,
                   AddressBookOptions{.maxEntries = 10, .maxPerSource = 4});
  // One peer sends 1,000 addresses: it keeps its 4 newest.
  book.AddLearned(Learned(0, 1000), "10.9.9.1", kNow);
  ASSERT_EQ(book.Size(), 4u);
  EXPECT_THAT(Addresses(book.Entries()), ElementsAre(Addr(996), Addr(997), Addr(998), Addr(999)));
  // An older address from that source does not push out a newer one.
  EXPECT_EQ(book.AddLearned({{{Addr(5000), kNow - 5000}}}, "10.9.9.1", kNow), 0u);

  // Others fill the rest; once full, the learned entry seen longest ago goes.
  std::vector<AddrEntry> recent = Learned(2000, 4);
  for (AddrEntry& e : recent) e.LastSeen = kNow;
  book.AddLearned(recent, "10.9.9.2", kNow);
  for (int i = 0; i < 2; ++i) book.MarkSeen(Addr(3000 + i), kNow);
  ASSERT_EQ(book.Size(), 10u);
  book.AddLearned({{{Addr(4000), kNow}}}, "10.9.9.3", kNow);
  EXPECT_EQ(book.Size(), 10u);
  const auto entries = book.Entries();
  auto has = [&](const std::string& a) {
    return std::any_of(entries.begin(), entries.end(), [&](const KnownAddress& k) { return k.address == a; });
  };
  EXPECT_TRUE(has(Addr(4000)));
  EXPECT_FALSE(has(Addr(996))) << "the oldest learned entry should have gone";
  EXPECT_TRUE(has(Addr(3000)) && has(Addr(3001))) << "seen entries are kept over learned ones";

  // A book full of seen entries takes no learned ones.
  AddressBook seenOnly((dir.path() / "seen.json").string(), log.logger,
                       AddressBookOptions{.maxEntries = 3, .maxPerSource = 4});
  for (int i = 0; i < 3; ++i) seenOnly.MarkSeen(Addr(i), kNow);
  EXPECT_EQ(seenOnly.AddLearned(Learned(100, 3), "10.9.9.1", kNow), 0u);
  seenOnly.MarkSeen(Addr(50), kNow + 1);  // a newer sighting replaces the oldest
  EXPECT_EQ(seenOnly.Size(), 3u);
}

TEST(AddressBookTest, OnlySeenAddressesArePassedOnAndTheDialerIsOfferedEachOncePerInterval) {
  Capture log;
  testutil::TempDir dir;
  AddressBook book((dir.path() / "peers.json").string(), log.logger,
                   AddressBookOptions{.retryAfter = 600s});
  book.AddLearned({{{"10.0.0.1:1", kNow - 10}, {"10.0.0.2:1", kNow + 3600}}}, "10.9.9.1", kNow);
  book.MarkSeen("10.0.0.3:1", kNow - 100);
  book.MarkSeen("10.0.0.4:1", kNow);
  // Another source cannot refresh or take over an entry it did not send.
  book.AddLearned({{{"10.0.0.1:1", kNow}}}, "10.9.9.2", kNow);
  // A learned address later seen moves out of its source's bucket.
  book.AddLearned({{{"10.0.0.5:1", kNow}}}, "10.9.9.1", kNow);
  book.MarkSeen("10.0.0.5:1", kNow - 50);

  EXPECT_THAT(book.Shareable(1000), ElementsAre(AddrEntry{"10.0.0.4:1", kNow}, AddrEntry{"10.0.0.5:1", kNow},
                                                AddrEntry{"10.0.0.3:1", kNow - 100}));
  EXPECT_THAT(book.Shareable(1, "10.0.0.4:1"), ElementsAre(AddrEntry{"10.0.0.5:1", kNow}));
  const auto entries = book.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (KnownAddress{"10.0.0.1:1", kNow - 10, "10.9.9.1"}));
  EXPECT_EQ(entries[1], (KnownAddress{"10.0.0.2:1", kNow, "10.9.9.1"})) << "a future time counts as now";

  const Steady::time_point t = Steady::now();
  const std::vector<std::string> exclude = {"10.0.0.4:1"};
  EXPECT_THAT(book.Candidates(3, exclude, t), ElementsAre("10.0.0.5:1", "10.0.0.3:1", "10.0.0.2:1"));
  EXPECT_THAT(book.Candidates(3, exclude, t + 10s), ElementsAre("10.0.0.1:1"));
  EXPECT_TRUE(book.Candidates(3, exclude, t + 599s).empty());
  // Due again 600 s after each was handed out.
  EXPECT_EQ(book.Candidates(10, exclude, t + 600s).size(), 3u);
  // An address that turned out to be this node goes and stays out.
  book.ForgetSelf("10.0.0.5:1");
  EXPECT_EQ(book.Size(), 4u);
  book.MarkSeen("10.0.0.5:1", kNow);
  EXPECT_EQ(book.AddLearned({{{"10.0.0.5:1", kNow}}}, "10.9.9.1", kNow), 0u);
  EXPECT_EQ(book.Size(), 4u);
}

TEST(AddressBookTest, SaveAndLoadRoundTripAndTheFileIsReplacedWhole) {
  Capture log;
  testutil::TempDir dir;
  const std::string path = (dir.path() / "peers.json").string();
  AddressBook book(path, log.logger, AddressBookOptions{.maxEntries = 100, .maxPerSource = 4});
  EXPECT_TRUE(book.SaveIfChanged().ok());
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing changed, nothing written";
  book.AddLearned(Learned(0, 6), "10.9.9.1", kNow);
  book.AddLearned({{{"[2001:db8::7]:30333", kNow}}}, "2001:db8::9", kNow);
  book.MarkSeen("127.0.0.1:30333", kNow);
  ASSERT_TRUE(book.SaveIfChanged().ok());
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  AddressBook again(path, log.logger, AddressBookOptions{.maxEntries = 100, .maxPerSource = 4});
  again.Load();
  EXPECT_EQ(again.Entries(), book.Entries());
  EXPECT_EQ(again.Shareable(10), book.Shareable(10));
  // The bucket counts came back too: the source's share is still full.
  EXPECT_EQ(again.AddLearned({{{Addr(900), kNow - 100}}}, "10.9.9.1", kNow), 0u);

  // A smaller book loads what fits.
  AddressBook small(path, log.logger, AddressBookOptions{.maxEntries = 2, .maxPerSource = 4});
  small.Load();
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(log.text->find("damaged"), std::string::npos);

  // A connected peer seen again on each pass does not rewrite the file
  // every time, only once its time has moved on by ten minutes.
  std::filesystem::remove(path);
  book.MarkSeen("127.0.0.1:30333", kNow + 30);
  ASSERT_TRUE(book.SaveIfChanged().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  book.MarkSeen("127.0.0.1:30333", kNow + 600);
  ASSERT_TRUE(book.SaveIfChanged().ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(AddressBookTest, ADamagedFileIsLoggedOnceAndIgnored) {
  const std::string valid = R"({"addresses":[{"address":"10.0.0.1:1","last_seen":5}]})";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short", valid.substr(0, valid.size() - 3)},
      {"not JSON", "peers: [10.0.0.1:1]\n"},
      {"no list", R"({"peers":[]})"},
      {"a list of texts", R"({"addresses":["10.0.0.1:1"]})"},
      {"a number as address", R"({"addresses":[{"address":7,"last_seen":5}]})"},
      {"no last_seen", R"({"addresses":[{"address":"10.0.0.1:1"}]})"},
      {"zero bytes", std::string(64, '\0')},
      {"trailing text", valid + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture log;
    testutil::TempDir dir;
    const auto path = dir.WriteFile("peers.json", c.text);
    AddressBook book(path.string(), log.logger);
    book.MarkSeen("10.0.0.9:1", kNow);  // what Load replaces when it reads a book
    book.Load();
    EXPECT_EQ(book.Size(), 1u) << "a damaged file changes nothing";
    EXPECT_EQ(std::count(log.text->begin(), log.text->end(), '\n'), 1) << *log.text;
    EXPECT_THAT(*log.text, HasSubstr(R"("msg":"Address book damaged, starting with an empty one")"));
    // The next save replaces it with a good one.
    ASSERT_TRUE(book.Save().ok());
    AddressBook reread(path.string(), log.logger);
    reread.Load();
    EXPECT_EQ(reread.Size(), 1u);
  }
  // Entries that are well formed but not dialable are dropped, not fatal.
  Capture log;
  testutil::TempDir dir;
  const auto path = dir.WriteFile(
      "peers.json", R"({"addresses":[{"address":"0.0.0.0:1","last_seen":5},{"address":"10.0.0.1:1","last_seen":5}]})");
  AddressBook book(path.string(), log.logger);
  book.Load();
  EXPECT_THAT(Addresses(book.Entries()), ElementsAre("10.0.0.1:1"));
  EXPECT_TRUE(log.text->empty());
}

}  // namespace
}  // namespace vlt::p2p
