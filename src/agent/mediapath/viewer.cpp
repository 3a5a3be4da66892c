#include "agent/mediapath/viewer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"
#include "platform/webrtc/gst/gst.h"

namespace kestrova::mediapath {

struct ViewerEnd::State {
  ViewerOptions opts;
  std::unique_ptr<webrtc::Stack> stack;
  std::unique_ptr<webrtc::PeerConnection> pc;
  std::unique_ptr<webrtc::TestDecoder> decoder;

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<webrtc::Candidate> held;
  std::shared_ptr<webrtc::RemoteTrack> video;
  bool stopped = false;
  base::Error stopErr;

  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> decoded{0};
  std::unique_ptr<base::TaskGroup> tasks;

  webrtc::PeerHandlers handlers() {
    webrtc::PeerHandlers h;
    h.onLocalCandidate = [this](std::optional<webrtc::Candidate> c) {
      if (!c) return;
      {
        std::lock_guard l(mu);
        if (!released) {
          held.push_back(*c);
          return;
        }
      }
      if (opts.OnCandidate) opts.OnCandidate(*c);
    };
    h.onRemoteTrack = [this](std::shared_ptr<webrtc::RemoteTrack> t) {
      if (t->Kind() != "video") return;
      std::lock_guard l(mu);
      video = std::move(t);
      cv.notify_all();
    };
    return h;
  }

  // Access units from the track into the decoder.
  base::Error readTrack(const base::Context& ctx) {
    std::shared_ptr<webrtc::RemoteTrack> track;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return video != nullptr || stopped; });
      track = video;
    }
    if (!track) return base::Error();
    // The host's first key frame may have gone out before the track was linked here; a
    // viewer that cannot decode asks again, as a browser does.
    track->RequestKeyframe();
    while (!ctx.Done()) {
      auto au = track->Read(ctx);
      if (!au) return ctx.Done() ? base::Error() : au.error();
      received.fetch_add(1);
      if (base::Error err = decoder->Push(*au)) return err;
    }
    return base::Error();
  }

  // Decoded pictures to the owner.
  base::Error readPictures(const base::Context& ctx) {
    base::Duration asked{0};
    while (!ctx.Done()) {
      auto pic = decoder->Pull(base::milliseconds(50));
      if (!pic) return pic.error();
      if (!*pic) {
        // Until the first picture, ask again now and then: a static screen sends nothing
        // else for a second.
        const base::Duration now = opts.Clock->Monotonic();
        if (decoded.load() == 0 && now - asked >= base::milliseconds(200)) {
          std::shared_ptr<webrtc::RemoteTrack> track;
          {
            std::lock_guard l(mu);
            track = video;
          }
          if (track) {
            track->RequestKeyframe();
            asked = now;
          }
        }
        continue;
      }
      const base::Duration at = opts.Clock->Monotonic();
      decoded.fetch_add(1);
      if (opts.OnPicture) opts.OnPicture(**pic, at);
    }
    return base::Error();
  }
};

ViewerEnd::ViewerEnd(std::unique_ptr<State> s) : s_(std::move(s)) {}

ViewerEnd::~ViewerEnd() {
  base::IgnoreError(Stop(), "destroyed without Stop: no one asks for the cause");
}

base::Result<std::unique_ptr<ViewerEnd>> ViewerEnd::New(ViewerOptions opts) {
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  State* s = st.get();
  std::unique_ptr<ViewerEnd> end(new ViewerEnd(std::move(st)));

  auto stack = webrtc::NewGstStack();
  if (!stack) return base::Fail(stack.error());
  s->stack = std::move(*stack);
  auto dec = webrtc::TestDecoder::New();
  if (!dec) return base::Fail(dec.error());
  s->decoder = std::move(*dec);

  auto cert = s->stack->NewCertificate();
  if (!cert) return base::Fail(cert.error());
  webrtc::Options vo;
  vo.loopback = s->opts.Loopback;
  vo.certificate = *cert;
  vo.bandwidth = {.min = 150'000, .initial = 1'500'000, .max = 20'000'000};
  vo.receiveLatency = s->opts.ReceiveLatency;
  auto pc = s->stack->NewPeerConnection(vo, s->handlers());
  if (!pc) return base::Fail(pc.error());
  s->pc = std::move(*pc);

  s->tasks = std::make_unique<base::TaskGroup>();
  s->tasks->Go([s](const base::Context& ctx) { return s->readTrack(ctx); });
  s->tasks->Go([s](const base::Context& ctx) { return s->readPictures(ctx); });
  return end;
}

base::Result<std::string> ViewerEnd::Answer(const base::Context& ctx, const std::string& offer) {
  if (base::Error err = s_->pc->SetRemoteDescription(ctx, webrtc::SDPType::kOffer, offer)) {
    return base::Fail(err);
  }
  auto answer = s_->pc->CreateAnswer(ctx);
  if (!answer) return base::Fail(answer.error());
  if (base::Error err = s_->pc->SetLocalDescription(ctx, webrtc::SDPType::kAnswer, *answer)) {
    return base::Fail(err);
  }
  return answer;
}

void ViewerEnd::ReleaseCandidates() {
  std::vector<webrtc::Candidate> held;
  {
    std::lock_guard l(s_->mu);
    s_->released = true;
    held.swap(s_->held);
  }
  if (s_->opts.OnCandidate) {
    for (const auto& c : held) s_->opts.OnCandidate(c);
  }
}

base::Error ViewerEnd::AddCandidate(const webrtc::Candidate& c) {
  return s_->pc->AddICECandidate(c);
}

uint64_t ViewerEnd::Received() const { return s_->received.load(); }
uint64_t ViewerEnd::Decoded() const { return s_->decoded.load(); }

base::Error ViewerEnd::Stop() {
  {
    std::lock_guard l(s_->mu);
    if (s_->stopped) return s_->stopErr;
    s_->stopped = true;
    s_->cv.notify_all();
  }
  base::Error err;
  if (s_->tasks) {
    s_->tasks->Cancel();
    err = s_->tasks->Wait();
  }
  if (s_->pc) s_->pc->Close();
  std::lock_guard l(s_->mu);
  s_->stopErr = err;
  return err;
}

}  // namespace kestrova::mediapath
