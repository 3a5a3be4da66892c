// The host's own WebRTC stack (webrtcbin, with the options the host's peer makes) against the
// viewer's browser: a headless Chromium answers the host's offer through a playwright-core
// script (assets/e2e/chromium_answer.mjs) that relays descriptions, candidates and the browser's
// statistics as JSON lines over its standard input and output.
//
// ICE: both sides use the machine's non-loopback interfaces, as a real session does. Chromium
// leaves loopback interfaces out of gathering (and the host's loopback mode admits nothing
// else), and hides host addresses behind multicast DNS names unless told not to, as the
// program's viewer windows are told.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rtc/config.h"
#include "base/json.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webrtc/gst/testvideo.h"
#include "platform/webview/chromium.h"
#include "testing/error_matchers.h"

extern char** environ;

// GLib allocates once, from its library constructor, memory it never frees (see the stack's own
// tests).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace kestrova::rtc {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTransportWideURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// A fixed RTP header is 12 bytes; the one-byte extension header with the two-byte sequence
// number adds 8 (4 of header, 1 of element header, 2 of data, 1 of padding).
constexpr int64_t kHeaderWithSequenceNumber = 20;
// Opus's 20 ms frame of silence (code 0 packet, CELT full band).
constexpr std::array<uint8_t, 3> kOpusSilence = {0xf8, 0xff, 0xfe};

// Bounds on a loaded machine; each wait ends as soon as its condition holds.
constexpr auto kStartWait = 90s;
constexpr auto kAnswerWait = 60s;
constexpr auto kConnectWait = 60s;
// From the connection on: the browser sends feedback about every 100 ms of media.
constexpr auto kFlowWait = 45s;
constexpr auto kPictureInterval = std::chrono::milliseconds(33);
constexpr auto kStatsInterval = std::chrono::milliseconds(250);

// The ID that the m-section of kind ("video", "audio") gives the transport-wide sequence
// number extension in its a=extmap line; nullopt when it has none.
std::optional<int> TransportWideID(const std::string& sdp, std::string_view kind) {
  bool inSection = false;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string_view line(sdp.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      inSection = line.substr(2).starts_with(kind) && line.size() > 2 + kind.size() &&
                  line[2 + kind.size()] == ' ';
      continue;
    }
    if (!inSection || !line.starts_with("a=extmap:")) continue;
    // a=extmap:<id>[/<direction>] <uri> [<attributes>]
    const std::string_view rest = line.substr(9);
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view uri = rest.substr(space + 1);
    uri = uri.substr(0, uri.find(' '));
    if (uri != kTransportWideURI) continue;
    const std::string_view id = rest.substr(0, std::min(space, rest.find('/')));
    int v = 0;
    for (char c : id) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return id.empty() ? std::nullopt : std::optional<int>(v);
  }
  return std::nullopt;
}

// A node script with its standard input on a socket (so that writing to a script that died
// fails instead of raising SIGPIPE) and its standard output on a pipe; its errors go to ours.
class NodeScript {
 public:
  // Starts node on script with args, bounded by timeout(1) so that it never outlives the test
  // for long.
  bool Start(const std::string& script, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    std::vector<std::string> argv = {"timeout", "-k", "5", "200", KESTROVA_NODE, script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const int rc = posix_spawnp(&pid_, "timeout", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[1]);
    close(out[1]);
    in_ = in[0];
    out_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Closing its input ends the script, which closes its browser; timeout(1) bounds the wait.
  ~NodeScript() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = send(in_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole line, waiting at most wait for it; nullopt when none came in time or the
  // output ended (ended() tells which).
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait) {
    const auto until = SteadyClock::now() + wait;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[16384];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  bool ended_ = false;
};

std::string CandidateJSON(const std::optional<webrtc::Candidate>& c) {
  base::JSONWriter w;
  w.BeginObject().Key("candidate");
  if (c) {
    w.BeginObject()
        .Key("candidate")
        .String(c->candidate)
        .Key("sdpMid")
        .String(c->sdpMid)
        .Key("sdpMLineIndex")
        .Int(c->sdpMLineIndex)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string StringMessage(std::string_view key, std::string_view value) {
  base::JSONWriter w;
  w.BeginObject().Key(key).String(value).EndObject();
  return w.Take();
}

int64_t IntAt(const base::JSONValue* v, std::initializer_list<std::string_view> path) {
  for (std::string_view k : path) {
    if (v == nullptr || !v->IsObject()) return 0;
    v = v->FindExact(k);
  }
  if (v == nullptr) return 0;
  return v->Int().value_or(0);
}

// The host's side: what its connection reported, from the connection's event thread.
struct HostEvents {
  std::mutex mu;
  std::deque<std::optional<webrtc::Candidate>> toSend;
  bool connected = false;
  bool failed = false;

  webrtc::PeerHandlers Handlers() {
    webrtc::PeerHandlers h;
    h.onLocalCandidate = [this](std::optional<webrtc::Candidate> c) {
      std::lock_guard l(mu);
      toSend.push_back(std::move(c));
    };
    h.onPeerState = [this](webrtc::PeerState s) {
      std::lock_guard l(mu);
      if (s == webrtc::PeerState::kConnected) connected = true;
      if (s == webrtc::PeerState::kFailed) failed = true;
    };
    return h;
  }
};

class WebRTCChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(std::string(webview::kChromiumPath).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no chromium at " << webview::kChromiumPath;
    }
    ASSERT_TRUE(std::filesystem::exists(std::string(KESTROVA_ASSETS_DIR) +
                                        "/node_modules/playwright-core/package.json"))
        << "run npm ci in assets/";
  }

  // Parses a line of the script; an {"error": ...} line fails the test.
  static std::optional<base::JSONValue> Parse(const std::string& line, std::string& keep) {
    keep = line;
    auto v = base::ParseJSON(keep);
    if (!v || !v->IsObject()) {
      ADD_FAILURE() << "script wrote: " << line;
      return std::nullopt;
    }
    if (const auto* e = v->FindExact("error")) ADD_FAILURE() << "script: " << e->text;
    return std::move(*v);
  }
};

// The host offers the transport-wide sequence number extension on its video and audio, the
// browser keeps it in its answer with the same ID, receives video with it on every packet,
// decodes it, and sends transport-wide feedback that reaches the host's estimator.
TEST_F(WebRTCChromiumTest, ChromiumKeepsTheTransportWideExtensionAndItsFeedbackReachesTheHost) {
  auto stack = webrtc::NewGstStack();
  ASSERT_OK(stack);
  auto video = webrtc::EncodeTestVideo(120);
  ASSERT_OK(video);

  // The host's options, as its peer makes them: H.264 and Opus (sent and received), the
  // congestion control bounds, transport-wide sequence numbers, the machine's interfaces.
  Config in;
  in.Monitor = {.Width = 1920, .Height = 1080, .FPS = 30};
  in.AudioOut = true;
  in.AudioIn = true;
  in.OnMicPacket = [](std::vector<uint8_t>) {};
  auto [cfg, cfgErr] = in.normalize();
  ASSERT_OK(cfgErr);
  auto level = LevelIDC(cfg.Monitor.Width, cfg.Monitor.Height, cfg.Monitor.FPS);
  ASSERT_OK(level);
  auto holder = std::make_shared<estimatorHolder>();
  auto api = newAPI(**stack, *level, holder, cfg);
  ASSERT_OK(api);
  auto cert = (*stack)->NewCertificate();
  ASSERT_OK(cert);
  api->options.certificate = *cert;
  HostEvents host;
  auto made = (*stack)->NewPeerConnection(api->options, host.Handlers());
  ASSERT_OK(made);
  std::unique_ptr<webrtc::PeerConnection> pc = std::move(*made);
  const auto estimator = holder->get();
  ASSERT_NE(estimator, nullptr) << "the connection handed over no estimator";

  NodeScript script;
  ASSERT_TRUE(script.Start(std::string(KESTROVA_ASSETS_DIR) + "/e2e/chromium_answer.mjs",
                           {std::string(webview::kChromiumPath)}));
  std::string keep;
  std::vector<std::string> chromiumCandidates;  // until the answer is set
  {
    auto line = script.ReadLine(kStartWait);
    ASSERT_TRUE(line) << "the browser did not start";
    auto v = Parse(*line, keep);
    ASSERT_TRUE(v && v->FindExact("ready")) << *line;
  }

  const base::Context ctx = base::Context::Background();
  auto offer = pc->CreateOffer(ctx, false);
  ASSERT_OK(offer);
  ASSERT_OK(pc->SetLocalDescription(ctx, webrtc::SDPType::kOffer, *offer));
  ASSERT_TRUE(script.Send(StringMessage("offer", *offer)));

  std::string answer;
  const auto answerBy = SteadyClock::now() + kAnswerWait;
  while (answer.empty() && SteadyClock::now() < answerBy) {
    auto line = script.ReadLine(1000ms);
    if (!line) {
      ASSERT_FALSE(script.ended()) << "the script ended before answering";
      continue;
    }
    auto v = Parse(*line, keep);
    ASSERT_TRUE(v);
    if (const auto* a = v->FindExact("answer")) answer = a->text;
    if (v->FindExact("candidate") != nullptr) chromiumCandidates.push_back(*line);
  }
  ASSERT_FALSE(answer.empty()) << "no answer";
  ASSERT_OK(pc->SetRemoteDescription(ctx, webrtc::SDPType::kAnswer, answer));

  // The extension on both media sections of the offer, kept with its ID in the answer.
  for (std::string_view kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    const auto offered = TransportWideID(*offer, kind);
    EXPECT_TRUE(offered.has_value())
        << "the offer's " << kind << " has no a=extmap for " << kTransportWideURI << "\n"
        << *offer;
    EXPECT_EQ(TransportWideID(answer, kind), offered) << "Chromium's answer:\n" << answer;
  }

  auto addChromiumCandidate = [&](const std::string& line) {
    std::string k;
    auto v = Parse(line, k);
    if (!v) return;
    const auto* c = v->FindExact("candidate");
    webrtc::Candidate cand;
    if (c != nullptr && c->IsObject()) {
      if (const auto* t = c->FindExact("candidate")) cand.candidate = t->text;
      if (const auto* m = c->FindExact("sdpMid")) cand.sdpMid = m->text;
      cand.sdpMLineIndex = IntAt(c, {"sdpMLineIndex"});
      if (cand.candidate.empty()) return;  // the end of one generation's candidates
    }
    EXPECT_OK(pc->AddICECandidate(cand)) << line;
  };
  for (const auto& l : chromiumCandidates) addChromiumCandidate(l);

  // Media flows once connected, a picture every 33 ms and an Opus frame with each, while the
  // browser's statistics are asked for four times a second; the wait ends once the
  // browser decoded pictures and received audio and the host's estimator has had feedback.
  int candidatesFromChromium = static_cast<int>(chromiumCandidates.size());
  bool statsPending = false;
  std::string lastStats = "{}";
  base::JSONValue stats;
  int64_t framesDecoded = 0;
  int64_t audioPackets = 0;
  size_t next = 0;
  const auto connectBy = SteadyClock::now() + kConnectWait;
  std::optional<SteadyClock::time_point> connectedAt;
  auto nextPicture = SteadyClock::now();
  auto nextStats = nextPicture;
  for (;;) {
    const auto now = SteadyClock::now();
    if (connectedAt ? now > *connectedAt + kFlowWait : now > connectBy) break;
    std::deque<std::optional<webrtc::Candidate>> ours;
    bool connected = false;
    {
      std::lock_guard l(host.mu);
      ours.swap(host.toSend);
      connected = host.connected;
      ASSERT_FALSE(host.failed) << "the connection failed";
    }
    for (const auto& c : ours) ASSERT_TRUE(script.Send(CandidateJSON(c)));
    if (connected) {
      if (!connectedAt) connectedAt = now;
      if (now >= nextPicture) {
        ASSERT_OK(pc->WriteVideo((*video)[next], base::milliseconds(33)));
        next = (next + 1) % video->size();
        ASSERT_OK(pc->WriteAudio(kOpusSilence, base::milliseconds(20)));
        nextPicture = std::max(nextPicture + kPictureInterval, now);
      }
      if (!statsPending && now >= nextStats) {
        ASSERT_TRUE(script.Send(R"({"stats":true})"));
        statsPending = true;
        nextStats = now + kStatsInterval;
      }
    }
    if (framesDecoded > 0 && audioPackets > 0 && estimator->FeedbackReports() > 0) break;
    // Waiting for the script's next line paces the pictures.
    auto line = script.ReadLine(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::clamp<SteadyClock::duration>(
            nextPicture - SteadyClock::now(), 1ms, kPictureInterval)));
    if (!line) {
      ASSERT_FALSE(script.ended()) << "the script ended";
      continue;
    }
    auto v = Parse(*line, keep);
    ASSERT_TRUE(v);
    if (v->FindExact("candidate") != nullptr) {
      ++candidatesFromChromium;
      addChromiumCandidate(*line);
    } else if (const auto* s = v->FindExact("stats")) {
      statsPending = false;
      lastStats = std::string(s->raw);
      auto parsed = base::ParseJSON(lastStats);
      if (parsed) stats = std::move(*parsed);
      framesDecoded = IntAt(&stats, {"inbound", "video", "framesDecoded"});
      audioPackets = IntAt(&stats, {"inbound", "audio", "packetsReceived"});
    }
  }
  if (candidatesFromChromium == 0) {
    GTEST_SKIP() << "Chromium gathered no candidate: this machine has no network interface "
                    "besides loopback";
  }
  ASSERT_TRUE(connectedAt.has_value()) << "never connected";
  std::printf("Chromium's statistics: %s\n", lastStats.c_str());
  // What shows the feedback on the browser's side, for the log: its RTCP (receiver reports, and
  // the transport-wide feedback that comes about every 100 ms) counted with the transport's
  // packets; and the selected pair's availableIncomingBitrate, the browser's own receive-side
  // estimate, which it drops once the sender estimates from its feedback.
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - *connectedAt).count();
  std::printf("Chromium sent %.1f packets a second on the transport (RTCP and ICE checks)\n",
              static_cast<double>(IntAt(&stats, {"transport", "packetsSent"})) / seconds);
  std::printf("estimator: %lld feedback reports, target %lld bit/s\n",
              static_cast<long long>(estimator->FeedbackReports()),
              static_cast<long long>(estimator->TargetBitrate()));

  EXPECT_GT(framesDecoded, 0) << "Chromium decoded no picture";
  EXPECT_GT(estimator->FeedbackReports(), 0) << "no transport-wide feedback reached the estimator";

  // The browser's receivers read the extension, with the negotiated ID, and every packet of
  // either kind that it counted carried it (the header bytes include the extension's; padding
  // only adds).
  for (std::string_view kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    const base::JSONValue* exts = nullptr;
    if (const auto* r = stats.FindExact("receivers")) {
      if (const auto* k = r->FindExact(kind)) exts = k->FindExact("headerExtensions");
    }
    ASSERT_NE(exts, nullptr) << lastStats;
    std::optional<int> id;
    for (const auto& e : exts->items) {
      const auto* uri = e.FindExact("uri");
      if (uri != nullptr && uri->text == kTransportWideURI) id = IntAt(&e, {"id"});
    }
    EXPECT_TRUE(id.has_value()) << "Chromium's receiver reads no transport-wide sequence number";
    EXPECT_EQ(id, TransportWideID(*offer, kind)) << lastStats;
    const int64_t packets = IntAt(&stats, {"inbound", std::string(kind), "packetsReceived"});
    const int64_t headerBytes =
        IntAt(&stats, {"inbound", std::string(kind), "headerBytesReceived"});
    EXPECT_GT(packets, 0) << lastStats;
    EXPECT_GE(headerBytes, packets * kHeaderWithSequenceNumber) << lastStats;
  }

  ASSERT_TRUE(script.Send(R"({"quit":true})"));
  pc->Close();
}

}  // namespace
}  // namespace kestrova::rtc
