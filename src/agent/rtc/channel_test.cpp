#include "agent/rtc/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/rtc/test_fixture.h"
#include "base/task.h"

namespace kestrova::rtc {
namespace {

using kestrova::testing::IsError;
using testfix::PeerFixture;
using ::testing::ElementsAre;

const base::Error ErrStack = base::Error::New("stack says no");

// A thread-safe record of what a message handler received.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  std::function<void(Message)> Handler() {
    return [this](Message m) {
      std::string s(m.Data.begin(), m.Data.end());
      if (s == "boom") throw std::runtime_error("handler fault");
      std::lock_guard l(mu);
      got.push_back((m.Text ? "t:" : "b:") + s);
      cv.notify_all();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

using ChannelTest = PeerFixture;

TEST_F(ChannelTest, MessagesWaitForTheGateAndAHandlerThenArriveInOrder) {
  Make();
  OpenChannels();
  auto ch = peer_->Channel("ke.control");
  ASSERT_NE(ch, nullptr);
  auto dc = pc_->channel("ke.control");
  for (int i = 0; i < 10; ++i) dc->ReceiveText("m" + std::to_string(i));

  Inbox inbox;
  ch->OnMessage(inbox.Handler());  // a handler alone does not open the queue
  EXPECT_EQ(ch->queued(), 10u);
  Verify();
  ASSERT_TRUE(inbox.WaitCount(10));
  EXPECT_THAT(inbox.Got(), ElementsAre("t:m0", "t:m1", "t:m2", "t:m3", "t:m4", "t:m5", "t:m6",
                                       "t:m7", "t:m8", "t:m9"));

  // Without a handler delivery holds again; a fault in the handler loses only its message.
  ch->OnMessage(nullptr);
  dc->ReceiveText("boom");
  dc->Receive({'x'}, false);
  EXPECT_EQ(ch->queued(), 2u);
  ch->OnMessage(inbox.Handler());
  ASSERT_TRUE(inbox.WaitCount(11));
  EXPECT_EQ(inbox.Got().back(), "b:x");
}

TEST_F(ChannelTest, AGateWithoutAHandlerHoldsMessages) {
  Make();
  OpenChannels();
  Verify();
  auto ch = peer_->Channel("ke.input");
  pc_->channel("ke.input")->ReceiveText("a");
  pc_->channel("ke.input")->ReceiveText("b");
  EXPECT_EQ(ch->queued(), 2u);
  Inbox inbox;
  ch->OnMessage(inbox.Handler());
  ASSERT_TRUE(inbox.WaitCount(2));
  EXPECT_THAT(inbox.Got(), ElementsAre("t:a", "t:b"));
}

// Feeds messages of these sizes to "ke.control"; the last one must overflow.
void ExpectOverflow(PeerFixture& f, std::shared_ptr<Peer>& peer, webrtc::FakePeerConnection* pc,
                    testfix::EventLog& log, const std::vector<size_t>& sizes) {
  for (const char* label : kMessageChannelLabels) pc->channel(label)->Open();
  auto dc = pc->channel("ke.control");
  for (size_t i = 0; i + 1 < sizes.size(); ++i) dc->Receive(std::vector<uint8_t>(sizes[i]), false);
  EXPECT_FALSE(peer->closing());
  dc->Receive(std::vector<uint8_t>(sizes.back()), false);
  ASSERT_TRUE(peer->Done().wait(base::Context::Background()));
  auto events = log.all();
  ASSERT_EQ(events.size(), 2u);
  const Event& failed = events[0];
  EXPECT_EQ(failed.Kind, EventKind::failed);
  EXPECT_EQ(failed.Reason, "protocol_violation");
  EXPECT_THAT(failed.Err, IsError(ErrInboundOverflow));
  EXPECT_EQ(failed.Err.Text(), "channel ke.control: rtc: inbound queue overflow");
  EXPECT_EQ(events[1].Kind, EventKind::closed);
  EXPECT_EQ(events[1].Err.Text(), failed.Err.Text());
  EXPECT_TRUE(pc->closed());
  (void)f;
}

// A viewer that ends a session sends its last message and closes right behind it: the close
// must not overtake what is still being delivered.
TEST_F(ChannelTest, TheCloseComesAfterTheMessagesBeforeIt) {
  Make();
  OpenChannels();
  Verify();
  auto ch = peer_->Channel("ke.control");
  auto dc = pc_->channel("ke.control");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  ch->OnMessage([&](Message m) {
    std::unique_lock l(mu);
    seen.emplace_back(m.Data.begin(), m.Data.end());
    cv.notify_all();
    cv.wait(l, [&] { return release; });  // the first delivery holds the queue
  });
  ch->OnClose([&] {
    std::lock_guard l(mu);
    seen.push_back("close");
    cv.notify_all();
  });
  for (const char* m : {"a", "b", "session.end"}) dc->ReceiveText(m);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  }
  dc->RemoteClose();
  {
    std::unique_lock l(mu);
    EXPECT_THAT(seen, ElementsAre("a"));  // still delivering: the close waits its turn
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() == 4; }));
    EXPECT_THAT(seen, ElementsAre("a", "b", "session.end", "close"));
  }
  peer_->Close();
}

TEST_F(ChannelTest, The257thWaitingMessageClosesThePeer) {
  Make();
  ExpectOverflow(*this, peer_, pc_, log_, std::vector<size_t>(257, 1));
}

TEST_F(ChannelTest, BytesPast2MiBCloseThePeer) {
  Make();
  ExpectOverflow(*this, peer_, pc_, log_, {1 << 20, (1 << 20) - 1, 2});
}

TEST_F(ChannelTest, SendNeedsTheGateAnOpenChannelAndALivePeer) {
  Make();
  auto ch = peer_->Channel("ke.clipboard");
  auto dc = pc_->channel("ke.clipboard");
  dc->Open();
  EXPECT_THAT(ch->SendText("early"), IsError(ErrNotVerified));
  Verify();
  EXPECT_OK(ch->SendText("text"));
  const std::vector<uint8_t> bin{1, 2, 3};
  EXPECT_OK(ch->Send(bin));
  ASSERT_EQ(dc->sent().size(), 2u);
  EXPECT_TRUE(dc->sent()[0].text);
  EXPECT_EQ(dc->sent()[1].data, bin);

  dc->FailSends(ErrStack);
  base::Error err = ch->Send(bin);
  EXPECT_THAT(err, IsError(ErrStack));
  EXPECT_EQ(err.Text(), "rtc: send on ke.clipboard: stack says no");
  dc->FailSends({});

  bool closedCalled = false;
  ch->OnClose([&] {
    closedCalled = true;
    throw std::runtime_error("close fault");
  });
  dc->RemoteClose();
  EXPECT_TRUE(closedCalled);
  EXPECT_THAT(ch->SendText("late"), IsError(ErrChannelNotOpen));
  peer_->Close();
  EXPECT_THAT(ch->SendText("late"), IsError(ErrPeerClosed));
}

TEST(XferIDTest, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const Case& c : {
           Case{"0123456789abcdef", true},
           Case{"ffffffffffffffff", true},
           Case{"0123456789ABCDEF", false},
           Case{"0123456789abcde", false},
           Case{"0123456789abcdef0", false},
           Case{"0123456789abcdeg", false},
           Case{"", false},
           Case{std::string("0123456789abcde\0", 16), false},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidXferID(c.id), c.valid);
    EXPECT_EQ(xferIDOfLabel("ke.file." + c.id).has_value(), c.valid);
  }
  EXPECT_EQ(xferIDOfLabel("ke.file.0123456789abcdef"), "0123456789abcdef");
  EXPECT_FALSE(xferIDOfLabel("ke.files0123456789abcdef"));
  EXPECT_FALSE(xferIDOfLabel("0123456789abcdef"));
}

std::string ID(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

using FileChannelTest = PeerFixture;

TEST_F(FileChannelTest, CreateChecksTheIDTheGateAndTheLimit) {
  Make();
  EXPECT_THAT(peer_->CreateFileChannel(ID(1)), IsError(ErrNotVerified));
  Verify();
  for (const char* bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0"}) {
    EXPECT_THAT(peer_->CreateFileChannel(bad), IsError(ErrBadXferID)) << bad;
  }
  std::vector<std::shared_ptr<FileChannel>> chans;
  for (int i = 1; i <= 8; ++i) {
    auto ch = peer_->CreateFileChannel(ID(i));
    ASSERT_OK(ch);
    chans.push_back(*ch);
  }
  EXPECT_THAT(peer_->CreateFileChannel(ID(9)), IsError(ErrTooManyFileChannels));
  EXPECT_THAT(peer_->CreateFileChannel(ID(3)), IsError(ErrFileChannelExists));

  auto dc = pc_->channel("ke.file." + ID(3));
  ASSERT_NE(dc, nullptr);
  EXPECT_TRUE(dc->Config().ordered);
  EXPECT_EQ(dc->Config().maxRetransmits, -1);
  EXPECT_EQ(dc->lowThreshold(), kLowWater);
  int closes = 0;
  chans[2]->OnClose([&] { ++closes; });
  dc->RemoteClose();
  EXPECT_TRUE(chans[2]->Done().released());
  EXPECT_EQ(closes, 1);
  dc->RemoteClose();
  EXPECT_EQ(closes, 1);
  // The entry is gone: the id and the slot can be used again.
  EXPECT_OK(peer_->CreateFileChannel(ID(3)));
  EXPECT_THAT(peer_->CreateFileChannel(ID(10)), IsError(ErrTooManyFileChannels));

  // A failed creation gives its slot back.
  ASSERT_NO_FATAL_FAILURE(chans[0]->OnClose(nullptr));
  pc_->channel("ke.file." + ID(1))->RemoteClose();
  pc_->FailNext("CreateDataChannel", ErrStack);
  base::Error err = peer_->CreateFileChannel(ID(11)).error();
  EXPECT_THAT(err, IsError(ErrStack));
  EXPECT_EQ(err.Text(), "rtc: create file channel: stack says no");
  EXPECT_OK(peer_->CreateFileChannel(ID(11)));

  peer_->Close();
  EXPECT_THAT(peer_->CreateFileChannel(ID(12)), IsError(ErrNotVerified));
}

TEST_F(FileChannelTest, ReservationsAndDropRules) {
  Make();
  EXPECT_OK(peer_->reserveFile(ID(1)));
  EXPECT_THAT(peer_->reserveFile(ID(1)), IsError(ErrFileChannelExists));
  // A reservation goes with any drop of its id.
  peer_->dropFile(ID(1), reinterpret_cast<const FileChannel*>(this));
  EXPECT_OK(peer_->reserveFile(ID(1)));
  peer_->dropFile(ID(1), nullptr);
  // A filed channel goes only with its own drop, not with one of an older channel of its id.
  Verify();
  auto ch = peer_->CreateFileChannel(ID(2));
  ASSERT_OK(ch);
  peer_->dropFile(ID(2), reinterpret_cast<const FileChannel*>(this));
  EXPECT_THAT(peer_->reserveFile(ID(2)), IsError(ErrFileChannelExists));
  peer_->dropFile(ID(2), ch->get());
  EXPECT_OK(peer_->reserveFile(ID(2)));
  peer_->Close();
  EXPECT_THAT(peer_->reserveFile(ID(2)), IsError(ErrPeerClosed));
}

TEST_F(FileChannelTest, ViewerChannelsAreOfferedToAcceptFile) {
  std::vector<std::shared_ptr<FileChannel>> accepted;
  Config cfg = BaseConfig();
  cfg.AcceptFile = [&](const std::string& id, std::shared_ptr<FileChannel> ch) {
    if (id == ID(99)) throw std::runtime_error("accept fault");
    if (id == ID(98)) return false;
    EXPECT_EQ(ch->XferID(), id);
    accepted.push_back(ch);
    return true;
  };
  Make(cfg);
  // Before verification nothing is taken.
  auto early = pc_->EmitRemoteChannel("ke.file." + ID(1));
  EXPECT_TRUE(early->closeCalled());
  Verify();
  std::vector<std::shared_ptr<webrtc::FakeDataChannel>> dcs;
  for (int i = 1; i <= 8; ++i) {
    dcs.push_back(pc_->EmitRemoteChannel("ke.file." + ID(i)));
    EXPECT_FALSE(dcs.back()->closeCalled()) << i;
  }
  ASSERT_EQ(accepted.size(), 8u);
  auto ninth = pc_->EmitRemoteChannel("ke.file." + ID(9));
  EXPECT_TRUE(ninth->closeCalled());
  dcs[0]->RemoteClose();
  for (int id : {99, 98}) {
    auto dc = pc_->EmitRemoteChannel("ke.file." + ID(id));
    EXPECT_TRUE(dc->closeCalled()) << id;
  }
  // The refusals gave their slots back.
  EXPECT_FALSE(pc_->EmitRemoteChannel("ke.file." + ID(10))->closeCalled());
  EXPECT_EQ(accepted.size(), 9u);
  Finish();
  auto events = log_.all();
  std::vector<std::string> unexpected;
  for (const auto& e : events) {
    if (e.Kind == EventKind::unexpected_channel) unexpected.push_back(e.Label);
  }
  EXPECT_THAT(unexpected, ElementsAre("ke.file." + ID(1), "ke.file." + ID(9), "ke.file." + ID(99),
                                      "ke.file." + ID(98)));
}

// A verified peer with one open host-created file channel.
class FileTransferTest : public PeerFixture {
 protected:
  void SetUp() override {
    Make();
    Verify();
    auto ch = peer_->CreateFileChannel(ID(7));
    ASSERT_OK(ch);
    ch_ = *ch;
    dc_ = pc_->channel("ke.file." + ID(7));
    dc_->Open();
  }

  std::shared_ptr<FileChannel> ch_;
  std::shared_ptr<webrtc::FakeDataChannel> dc_;
};

TEST_F(FileTransferTest, ChunksUpTo16KiBPassAndLargerOnesAreViolations) {
  std::vector<size_t> got;
  ch_->OnMessage([&](std::vector<uint8_t> b) { got.push_back(b.size()); });
  const base::Context bg = base::Context::Background();
  EXPECT_OK(ch_->Send(bg, std::vector<uint8_t>(16384)));
  EXPECT_THAT(ch_->Send(bg, std::vector<uint8_t>(16385)), IsError(ErrChunkTooLarge));
  ASSERT_EQ(dc_->sent().size(), 1u);
  EXPECT_EQ(dc_->sent()[0].data.size(), 16384u);
  EXPECT_FALSE(dc_->sent()[0].text);

  dc_->Receive(std::vector<uint8_t>(16384), false);
  EXPECT_THAT(got, ElementsAre(16384u));
  EXPECT_FALSE(ch_->Violated());
  dc_->Receive(std::vector<uint8_t>(16385), false);
  EXPECT_TRUE(ch_->Violated());
  EXPECT_TRUE(dc_->closeCalled());
  EXPECT_TRUE(ch_->Done().released());
  EXPECT_THAT(got, ElementsAre(16384u));
}

TEST_F(FileTransferTest, TextFaultsAndMissingReceiversCloseTheChannel) {
  struct Case {
    const char* name;
    bool text;
    bool receiver;
    bool fault;
    bool violated;
  };
  for (const Case& c : {
           Case{"text", true, true, false, true},
           Case{"no receiver", false, false, false, false},
           Case{"receiver fault", false, true, true, false},
       }) {
    SCOPED_TRACE(c.name);
    auto ch = peer_->CreateFileChannel(ID(100));
    ASSERT_OK(ch);
    auto dc = pc_->channels().back();
    dc->Open();
    if (c.receiver) {
      (*ch)->OnMessage([&](std::vector<uint8_t>) {
        if (c.fault) throw std::runtime_error("receiver fault");
      });
    }
    dc->Receive({1, 2}, c.text);
    EXPECT_TRUE(dc->closeCalled());
    EXPECT_EQ((*ch)->Violated(), c.violated);
  }
}

TEST_F(FileTransferTest, ChunksAfterThePeerClosesAreRefused) {
  int got = 0;
  ch_->OnMessage([&](std::vector<uint8_t>) { ++got; });
  peer_->Close();
  dc_->Receive({1}, false);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(dc_->closeCalled());
  EXPECT_FALSE(ch_->Violated());
}

TEST_F(FileTransferTest, BackPressureKeepsTheBufferAtOneMiB) {
  const base::Context bg = base::Context::Background();
  // A 48576-byte chunk would exactly fill the buffer after 1000000 bytes, but no chunk may
  // pass 16 KiB; the same boundary is tested with a full chunk.
  dc_->SetBufferedAmount(1000000);
  EXPECT_THAT(ch_->Send(bg, std::vector<uint8_t>(48576)), IsError(ErrChunkTooLarge));
  dc_->SetBufferedAmount(kSendBufferCap - kMaxFileChunk);
  EXPECT_OK(ch_->Send(bg, std::vector<uint8_t>(kMaxFileChunk)));  // exactly 1 MiB: at once
  EXPECT_EQ(dc_->sent().size(), 1u);
  EXPECT_EQ(clock_.Pending(), 0u);

  // One byte more waits.
  dc_->SetBufferedAmount(kSendBufferCap - kMaxFileChunk + 1);
  auto waiting = std::async(std::launch::async,
                            [&] { return ch_->Send(bg, std::vector<uint8_t>(kMaxFileChunk)); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(dc_->sent().size(), 1u);
  // A tick looks again, but the buffer is still too full.
  clock_.Advance(kSendTick);
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_EQ(dc_->sent().size(), 1u);
  dc_->SetBufferedAmount(200000);  // below the low-water mark: the signal wakes it
  EXPECT_OK(waiting.get());
  EXPECT_EQ(dc_->sent().size(), 2u);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(FileTransferTest, ATickWakesASendWhoseLowSignalNeverCame) {
  const base::Context bg = base::Context::Background();
  dc_->SetBufferedAmount(kSendBufferCap);
  auto waiting =
      std::async(std::launch::async, [&] { return ch_->Send(bg, std::vector<uint8_t>(1)); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  dc_->SetBufferedAmount(kSendBufferCap - 1);  // above the low-water mark: no signal
  clock_.Advance(kSendTick);
  EXPECT_OK(waiting.get());
  EXPECT_EQ(dc_->sent().size(), 1u);
}

TEST_F(FileTransferTest, SendWaitsForOpenAndEndsWithItsCause) {
  // Not yet open: the send waits for the open signal.
  auto ch2 = peer_->CreateFileChannel(ID(8));
  ASSERT_OK(ch2);
  auto dc2 = pc_->channels().back();
  auto waiting = std::async(std::launch::async, [&] {
    return (*ch2)->Send(base::Context::Background(), std::vector<uint8_t>(10));
  });
  dc2->Open();
  EXPECT_OK(waiting.get());

  // Each way a blocked send ends, with its error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  dc_->SetBufferedAmount(kSendBufferCap);
  auto blocked =
      std::async(std::launch::async, [&] { return ch_->Send(ctx, std::vector<uint8_t>(1)); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  cancel();
  base::Error err = blocked.get();
  EXPECT_THAT(err, IsError(base::Canceled));
  EXPECT_EQ(err.Text(), "rtc: file channel " + ID(7) + ": context canceled");

  blocked = std::async(std::launch::async, [&] {
    return ch_->Send(base::Context::Background(), std::vector<uint8_t>(1));
  });
  ASSERT_TRUE(clock_.WaitForPending(1));
  dc_->RemoteClose();
  EXPECT_THAT(blocked.get(), IsError(ErrChannelNotOpen));
  EXPECT_THAT(ch_->Send(base::Context::Background(), std::vector<uint8_t>(1)),
              IsError(ErrChannelNotOpen));

  auto ch3 = peer_->CreateFileChannel(ID(9));
  ASSERT_OK(ch3);
  auto dc3 = pc_->channels().back();
  dc3->Open();
  dc3->SetBufferedAmount(kSendBufferCap);
  blocked = std::async(std::launch::async, [&] {
    return (*ch3)->Send(base::Context::Background(), std::vector<uint8_t>(1));
  });
  ASSERT_TRUE(clock_.WaitForPending(1));
  peer_->Close();
  EXPECT_THAT(blocked.get(), IsError(ErrPeerClosed));
}

TEST_F(FileTransferTest, SendFailuresNameTheChannel) {
  dc_->FailSends(ErrStack);
  base::Error err = ch_->Send(base::Context::Background(), std::vector<uint8_t>(1));
  EXPECT_THAT(err, IsError(ErrStack));
  EXPECT_EQ(err.Text(), "rtc: send on ke.file." + ID(7) + ": stack says no");
}

TEST_F(FileTransferTest, DrainWaitsForAnEmptyBuffer) {
  EXPECT_OK(ch_->Drain(base::Context::Background()));
  EXPECT_EQ(clock_.Pending(), 0u);

  dc_->SetBufferedAmount(5000);
  auto draining =
      std::async(std::launch::async, [&] { return ch_->Drain(base::Context::Background()); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(kDrainTick);
  ASSERT_TRUE(clock_.WaitForPending(1));
  dc_->SetBufferedAmount(0);
  clock_.Advance(kDrainTick);
  EXPECT_OK(draining.get());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  dc_->SetBufferedAmount(5000);
  draining = std::async(std::launch::async, [&] { return ch_->Drain(ctx); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  cancel();
  base::Error err = draining.get();
  EXPECT_EQ(err.Text(), "rtc: file channel " + ID(7) + ": context canceled");
}

TEST_F(FileTransferTest, CloseIsReportedByTheStack) {
  EXPECT_OK(ch_->Close());
  EXPECT_TRUE(dc_->closeCalled());
  EXPECT_TRUE(ch_->Done().released());
  EXPECT_THAT(ch_->Send(base::Context::Background(), std::vector<uint8_t>(1)),
              IsError(ErrChannelNotOpen));
}

}  // namespace
}  // namespace kestrova::rtc
