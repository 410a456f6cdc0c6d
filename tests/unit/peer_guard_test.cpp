// What one peer of the scanner port may hold: how peers are counted, the slot
// table behind the connection and handshake limits, and the log that counts
// refusals and failed handshakes instead of writing each.
#include "net/peer_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime_log.h"
#include "test_support.h"

namespace wm {
namespace {

using boost::asio::ip::make_address;

TEST(PeerKey, IPv4ByAddressIPv6ByItsSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},  // a dual-stack socket's view of an IPv4 peer
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& [addr, key] : cases) EXPECT_EQ(peerKeyOf(make_address(addr)), key) << addr;
}

TEST(SlotTable, PerPeerAndTotalLimitsAndSlotsComeBack) {
  SlotTable t(3, 2);
  auto a1 = t.tryTake("a");
  auto a2 = t.tryTake("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(t.tryTake("a")) << "a third for the same peer";
  auto b1 = t.tryTake("b");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(t.tryTake("c")) << "the table is full";
  EXPECT_EQ(t.inUse(), 3u);

  auto copy = a1;  // a handle copied around the connection still holds one slot
  a1.reset();
  EXPECT_EQ(t.inUseBy("a"), 2u);
  copy.reset();
  EXPECT_EQ(t.inUseBy("a"), 1u);
  EXPECT_TRUE(t.tryTake("c"));  // taken and given back at once
  EXPECT_EQ(t.inUse(), 2u);

  SlotTable unlimited(0, 0);
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < 1000; ++i) held.push_back(unlimited.tryTake("x"));
  EXPECT_EQ(unlimited.inUse(), 1000u);
}

TEST(ConnectionTable, AFullTableGivesANewcomerTheOldestIdlePlaceNeverABusyOne) {
  ConnectionTable t(3, 2);
  std::vector<std::string> closed;
  std::vector<std::shared_ptr<ConnectionSlot>> held;
  auto take = [&](const std::string& peer) {
    auto taken = t.tryTake(peer);
    if (taken.slot) {
      taken.slot->onEvict([&closed, peer] { closed.push_back(peer); });
      held.push_back(taken.slot);
    }
    return taken;
  };
  auto a = take("a").slot;
  auto b = take("b").slot;
  auto c = take("c").slot;
  a->busy();
  a->idle();  // a has served a request; c never has
  b->busy();  // b is answering one

  EXPECT_EQ(take("d").evictedPeer, "c") << "never served goes before served; busy never";
  EXPECT_EQ(take("e").evictedPeer, "d") << "the oldest of those that never served";
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(t.inUse(), 3u);
  c.reset();
  held.clear();  // evicted connections that end later give back nothing more
  EXPECT_EQ(t.inUse(), 2u) << "e ended, and only e";

  auto f = take("f").slot;
  f->busy();
  EXPECT_EQ(take("g").evictedPeer, "a") << "then those that served, longest idle first";
  held.back()->busy();
  // Every place busy: refused, and nobody is dropped.
  EXPECT_FALSE(take("h").slot);
  EXPECT_EQ(closed.size(), 3u);
  b->idle();
  EXPECT_EQ(take("h").evictedPeer, "b");

  // The per-peer limit holds whatever is idle.
  ConnectionTable p(10, 2);
  auto p1 = p.tryTake("x").slot, p2 = p.tryTake("x").slot;
  EXPECT_FALSE(p.tryTake("x").slot);
  p1.reset();
  EXPECT_TRUE(p.tryTake("x").slot);
}

TEST(PeerPacer, ABurstThenTheRatePerPeerAndOtherPeersUntouched) {
  PeerPacer pacer(10, 20, 3);
  auto now = PeerPacer::Clock::time_point{} + std::chrono::hours(1);
  pacer.setClock([&now] { return now; });
  int served = 0;
  for (int i = 0; i < 100; ++i) served += pacer.admit("flood");
  EXPECT_EQ(served, 20) << "the burst, then nothing at the same instant";
  EXPECT_TRUE(pacer.admit("phone")) << "another peer has its own bucket";
  now += std::chrono::milliseconds(500);
  served = 0;
  for (int i = 0; i < 100; ++i) served += pacer.admit("flood");
  EXPECT_EQ(served, 5) << "ten a second";

  // A full table of peers forgets those whose buckets are full again; a
  // newcomer is never refused for want of room.
  EXPECT_TRUE(pacer.admit("third"));
  EXPECT_TRUE(pacer.admit("fourth"));
  now += std::chrono::seconds(10);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pacer.admit("fifth")) << i;
}

TEST(PeerEventLog, FirstEventOnceThenOneCountPerWindowAndQuietPeersForgotten) {
  test::TempDir dir;
  Logger log;
  log.setStderr(false);
  log.setClock([] { return timeFromUnix(1797354000); });
  ASSERT_FALSE(log.openFile(dir.file("w.log")));
  PeerEventLog events(&log, std::chrono::seconds(60));
  auto t = PeerEventLog::Clock::time_point{} + std::chrono::hours(1);
  events.setClock([&t] { return t; });
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = test::readText(dir.file("w.log"));
    for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
      out.push_back(text.substr(p + 20, nl - p - 20));  // without the time prefix
    return out;
  };

  for (int i = 0; i < 10000; ++i) events.note("TLS handshake error", "10.0.0.9", "wrong version number");
  events.note("TLS handshake error", "10.0.0.7", "EOF");
  EXPECT_EQ(lines(), (std::vector<std::string>{"http: TLS handshake error from 10.0.0.9: wrong version number",
                                               "http: TLS handshake error from 10.0.0.7: EOF"}));

  t += std::chrono::seconds(61);  // the flood goes on into the next window
  events.note("TLS handshake error", "10.0.0.9", "unexpected eof");
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines().back(), "http: TLS handshake error from 10.0.0.9: 9999 more in the last 60 s (last: wrong version number)");

  t += std::chrono::seconds(61);
  events.note("connection refused at the limit", "10.0.0.9");
  t += std::chrono::seconds(61);
  events.flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "http: TLS handshake error from 10.0.0.9: wrong version number",
                         "http: TLS handshake error from 10.0.0.7: EOF",
                         "http: TLS handshake error from 10.0.0.9: 9999 more in the last 60 s (last: wrong version number)",
                         "http: TLS handshake error from 10.0.0.9: 1 more in the last 60 s (last: unexpected eof)",
                         "http: connection refused at the limit from 10.0.0.9",
                     }));
  // 10.0.0.7 went quiet: forgotten, so its next failure is a first line again.
  events.note("TLS handshake error", "10.0.0.7", "EOF");
  EXPECT_EQ(lines().back(), "http: TLS handshake error from 10.0.0.7: EOF");
}

TEST(PeerEventLog, BeyondItsPeersTheRestShareOneCount) {
  test::TempDir dir;
  Logger log;
  log.setStderr(false);
  ASSERT_FALSE(log.openFile(dir.file("w.log")));
  PeerEventLog events(&log, std::chrono::seconds(60), 3);
  for (int i = 0; i < 1000; ++i) events.note("TLS handshake error", "10.0.1." + std::to_string(i), "EOF");
  events.flush();
  const std::string text = test::readText(dir.file("w.log"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.find("http: TLS handshake error from other peers: 996 more in the last 60 s (last: EOF)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace wm
