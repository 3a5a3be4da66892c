#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "agent/encode/mf/mf_internal.h"
#include "base/context.h"
#include "base/format.h"

namespace kestrova::mf::internal {

namespace {

constexpr uint64_t kSquarePixels = 0x0000000100000001;

base::Error setAttrs(std::initializer_list<base::Error> errs) {
  return base::Join(std::vector<base::Error>(errs));
}

base::Result<mft::MediaTypePtr> videoType(Env& env, mft::Guid subtype,
                                          const encode::EncoderConfig& cfg) {
  mft::MediaTypePtr t;
  if (base::Error err = Check(env.platform->CreateMediaType(&t), "MFCreateMediaType")) {
    return base::Fail(err);
  }
  const auto [num, den] = fpsRatio(cfg.MaxFPS);
  const char* u32 = "IMFAttributes::SetUINT32";
  const char* u64 = "IMFAttributes::SetUINT64";
  const char* guid = "IMFAttributes::SetGUID";
  base::Error err = setAttrs({
      Check(t->SetGUID(mft::Key::MajorType, mft::Guid::MediaTypeVideo), guid),
      Check(t->SetGUID(mft::Key::Subtype, subtype), guid),
      Check(t->SetUINT64(mft::Key::FrameSize, (static_cast<uint64_t>(cfg.Width) << 32) |
                                                  static_cast<uint64_t>(cfg.Height)),
            u64),
      Check(t->SetUINT64(mft::Key::FrameRate,
                         (static_cast<uint64_t>(num) << 32) | static_cast<uint64_t>(den)),
            u64),
      Check(t->SetUINT64(mft::Key::PixelAspectRatio, kSquarePixels), u64),
      Check(t->SetUINT32(mft::Key::InterlaceMode, mft::kInterlaceProgressive), u32),
  });
  if (err) return base::Fail(err);
  return t;
}

void setCodec(Session& s, const encode::EncoderConfig& cfg) {
  const auto bps = static_cast<uint32_t>(cfg.BitrateBps);
  const std::pair<mft::Prop, mft::Variant> settings[] = {
      {mft::Prop::LowLatencyMode, mft::VariantBool(true)},
      {mft::Prop::RateControlMode, mft::VariantUI4(0)},  // constant bit rate
      {mft::Prop::MeanBitRate, mft::VariantUI4(bps)},
      {mft::Prop::BufferSize, mft::VariantUI4(bps / 4)},
      {mft::Prop::BPictureCount, mft::VariantUI4(0)},
      {mft::Prop::GOPSize, mft::VariantUI4(kGOPSize)},
      {mft::Prop::QualityVsSpeed, mft::VariantUI4(0)},
  };
  std::vector<base::Error> errs;
  for (const auto& [prop, value] : settings) errs.push_back(s.set(prop, value));
  s.qpSupported = s.codec->IsSupported(mft::Prop::MinQP) == mft::kOK &&
                  s.codec->IsSupported(mft::Prop::MaxQP) == mft::kOK;
  if (s.qpSupported) {
    const auto [lo, hi] = cfg.QPBounds();
    errs.push_back(s.setQP(lo, hi));
  }
  // A transform that refuses a setting keeps its own value; the session still opens.
  for (const base::Error& err : errs) {
    if (err) s.env->logf(base::Sprintf("mf: %s: %v", s.name, err));
  }
}

base::Error setTypes(Session& s, const encode::EncoderConfig& cfg) {
  auto level = levelFor(cfg);
  if (!level) return level.error();
  const auto bps = static_cast<uint32_t>(cfg.BitrateBps);
  base::Error last;
  bool ok = false;
  for (uint32_t profile : {mft::kProfileConstrainedBaseline, mft::kProfileBaseline}) {
    auto t = videoType(*s.env, mft::Guid::FormatH264, cfg);
    if (!t) return t.error();
    const char* u32 = "IMFAttributes::SetUINT32";
    base::Error err = setAttrs({
        Check((*t)->SetUINT32(mft::Key::AvgBitrate, bps), u32),
        Check((*t)->SetUINT32(mft::Key::Mpeg2Profile, profile), u32),
        Check((*t)->SetUINT32(mft::Key::Mpeg2Level, static_cast<uint32_t>(*level)), u32),
    });
    if (!err) err = Check(s.mft->SetOutputType(s.outID, *t, 0), "IMFTransform::SetOutputType");
    t->reset();
    if (!err) {
      ok = true;
      break;
    }
    last = err;
  }
  if (!ok) return base::Errorf("%w: output type: %w", encode::ErrUnsupported, last);

  auto in = videoType(*s.env, mft::Guid::FormatNV12, cfg);
  if (!in) return in.error();
  if (base::Error err =
          Check((*in)->SetUINT32(mft::Key::DefaultStride, static_cast<uint32_t>(cfg.Width)),
                "IMFAttributes::SetUINT32")) {
    return err;
  }
  if (const mft::HRESULT hr = s.mft->SetInputType(s.inID, *in, 0); mft::Failed(hr)) {
    return base::Errorf("%w: input type: %w", encode::ErrUnsupported,
                        NewComError("IMFTransform::SetInputType", hr));
  }
  return {};
}

void startPump(Session& s) {
  s.evCh = std::make_shared<base::Queue<Event>>(kEventQueue);
  s.pumpDone = std::make_shared<base::Queue<bool>>(1);
  s.pump = std::make_unique<base::TaskGroup>();
  s.pump->Go([p = s.env->platform, gen = s.events, ev = s.evCh,
              done = s.pumpDone](const base::Context&) -> base::Error {
    if (base::Error err = ComInit(*p)) {
      // The queue is new and empty, so this never waits.
      base::IgnoreError(ev->Send(base::Context::Background(), Event{0, 0, err}),
                        "a new, empty queue never waits");
      done->Close();
      return {};
    }
    for (;;) {
      mft::EventPtr e;
      if (const mft::HRESULT hr = gen->GetEvent(0, &e); mft::Failed(hr)) {
        // Shutting the transform down ends the pump this way. A full queue drops the word.
        // not an error: a full queue already holds one
        (void)ev->TrySend(Event{0, 0, NewComError("IMFMediaEventGenerator::GetEvent", hr)});
        break;
      }
      uint32_t typ = 0;
      if (const mft::HRESULT hr = e->GetType(&typ); mft::Failed(hr)) {
        // not an error: a report already queued ends the pump as well
        (void)ev->TrySend(Event{0, 0, NewComError("IMFMediaEvent::GetType", hr)});
        break;
      }
      mft::HRESULT status = 0;
      if (const mft::HRESULT hr = e->GetStatus(&status); mft::Failed(hr)) status = hr;
      e.reset();
      // Never block the pump: an event that finds the queue full is dropped.
      (void)ev->TrySend(Event{typ, status, {}});  // not an error: a full queue already holds one
    }
    p->ThreadUninit();
    done->Close();
    return {};
  });
}

std::mutex abandonedMu;
// Never freed: an abandoned session's pump may run until the process ends.
auto* const abandoned = new std::vector<std::unique_ptr<Session>>();

void release(Session& s) {
  s.codec.reset();
  s.events.reset();
  s.shut.reset();
  s.mft.reset();
  if (s.act) {
    (void)s.act->ShutdownObject();  // not an error: teardown goes on whatever it answers
    s.act.reset();
  }
}

}  // namespace

Session::~Session() = default;

base::Error Session::set(mft::Prop p, const mft::Variant& v) {
  return Check(codec->SetValue(p, v), "ICodecAPI::SetValue(" + std::string(mft::PropName(p)) + ")");
}

base::Error Session::setQP(int64_t min, int64_t max) {
  if (!qpSupported) return base::Errorf("%w: QP bounds", encode::ErrUnsupported);
  const int64_t hi = std::clamp<int64_t>(max, 0, 51);
  const int64_t lo = std::min(std::clamp<int64_t>(min, 0, 51), hi);
  if (base::Error err = set(mft::Prop::MinQP, mft::VariantUI4(static_cast<uint32_t>(lo)))) {
    return err;
  }
  return set(mft::Prop::MaxQP, mft::VariantUI4(static_cast<uint32_t>(hi)));
}

base::Error Session::message(uint32_t msg) {
  return Check(mft->ProcessMessage(msg, 0),
               base::Sprintf("IMFTransform::ProcessMessage(0x%x)", static_cast<int64_t>(msg)));
}

base::Result<std::vector<mft::ActivatePtr>> enumHardware(Env& env) {
  std::vector<mft::ActivatePtr> list;
  if (base::Error err = Check(env.platform->EnumHardwareH264Encoders(&list), "MFTEnumEx")) {
    return base::Fail(err);
  }
  if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);  // releases the rest
  return list;
}

base::Result<std::unique_ptr<Session>> openSession(const std::shared_ptr<Env>& env,
                                                   const encode::EncoderConfig& cfg,
                                                   const std::string& preferred) {
  auto acts = enumHardware(*env);
  if (!acts) return base::Fail(base::Errorf("%w: %w", encode::ErrUnsupported, acts.error()));
  if (acts->empty()) {
    return base::Fail(base::Errorf("%w: no hardware H.264 encoder", encode::ErrUnsupported));
  }
  std::deque<std::pair<mft::ActivatePtr, std::string>> cands;
  for (auto& act : *acts) {
    std::string name;
    if (mft::Failed(act->GetAllocatedString(mft::Key::FriendlyName, &name))) name = "unnamed MFT";
    if (name == preferred) {
      cands.emplace_front(std::move(act), std::move(name));
    } else {
      cands.emplace_back(std::move(act), std::move(name));
    }
  }
  acts->clear();

  std::vector<base::Error> errs;
  while (!cands.empty()) {
    auto [act, name] = std::move(cands.front());
    cands.pop_front();
    auto s = newSession(env, std::move(act), name, cfg);
    if (s) {
      cands.clear();  // the candidates not tried are released without being activated
      env->logf(
          base::Sprintf("mf: using %s for %dx%d@%v", name, cfg.Width, cfg.Height, cfg.MaxFPS));
      return s;
    }
    env->logf(base::Sprintf("mf: %s refused %dx%d: %v", name, cfg.Width, cfg.Height, s.error()));
    errs.push_back(base::Errorf("%s: %w", name, s.error()));
  }
  return base::Fail(base::Errorf("%w: %w", encode::ErrUnsupported, base::Join(std::move(errs))));
}

base::Result<std::unique_ptr<Session>> newSession(const std::shared_ptr<Env>& env,
                                                  mft::ActivatePtr act, std::string name,
                                                  const encode::EncoderConfig& cfg) {
  auto s = std::make_unique<Session>();
  s->env = env;
  s->name = std::move(name);
  s->act = std::move(act);
  auto fail = [&s](base::Error err) {
    close(std::move(s));
    return base::Fail(std::move(err));
  };

  if (base::Error err = Check(s->act->ActivateObject(&s->mft), "IMFActivate::ActivateObject")) {
    return fail(err);
  }
  {
    mft::AttributesPtr attrs;
    if (base::Error err = Check(s->mft->GetAttributes(&attrs), "IMFTransform::GetAttributes")) {
      return fail(err);
    }
    uint32_t async = 0;
    if (mft::Failed(attrs->GetUINT32(mft::Key::TransformAsync, &async)) || async == 0) {
      return fail(base::Errorf("%w: the MFT is not asynchronous", encode::ErrUnsupported));
    }
    if (base::Error err = Check(attrs->SetUINT32(mft::Key::TransformAsyncUnlock, 1),
                                "IMFAttributes::SetUINT32")) {
      return fail(err);
    }
    // not an error: a hint; transforms may ignore it
    (void)attrs->SetUINT32(mft::Key::LowLatency, 1);
  }
  if (mft::Failed(s->mft->GetStreamIDs(&s->inID, &s->outID))) {
    // Transforms with fixed streams do not number them.
    s->inID = 0;
    s->outID = 0;
  }
  if (const mft::HRESULT hr = s->mft->QueryCodecAPI(&s->codec); mft::Failed(hr)) {
    return fail(base::Errorf("ICodecAPI: %w", NewComError("QueryInterface", hr)));
  }
  if (const mft::HRESULT hr = s->mft->QueryEventGenerator(&s->events); mft::Failed(hr)) {
    return fail(base::Errorf("IMFMediaEventGenerator: %w", NewComError("QueryInterface", hr)));
  }
  if (const mft::HRESULT hr = s->mft->QueryShutdown(&s->shut); mft::Failed(hr)) {
    return fail(base::Errorf("IMFShutdown: %w", NewComError("QueryInterface", hr)));
  }
  setCodec(*s, cfg);
  if (base::Error err = setTypes(*s, cfg)) return fail(err);
  // Some transforms reset the rate when their types are set.
  base::IgnoreError(
      s->set(mft::Prop::MeanBitRate, mft::VariantUI4(static_cast<uint32_t>(cfg.BitrateBps))),
      "a refusal keeps the rate set before");
  mft::OutputStreamInfo info;
  if (base::Error err = Check(s->mft->GetOutputStreamInfo(s->outID, &info),
                              "IMFTransform::GetOutputStreamInfo")) {
    return fail(err);
  }
  s->providesSamples =
      (info.flags & (mft::kOutputProvidesSamples | mft::kOutputCanProvideSamples)) != 0;
  s->outSize = info.size;
  const auto [num, den] = fpsRatio(cfg.MaxFPS);
  s->duration = static_cast<int64_t>(den) * 10'000'000 / static_cast<int64_t>(num);
  startPump(*s);
  if (base::Error err = s->message(mft::kMessageBeginStreaming)) return fail(err);
  if (base::Error err = s->message(mft::kMessageStartOfStream)) return fail(err);
  s->start = env->clock->Monotonic();
  return s;
}

void close(std::unique_ptr<Session> s) {
  if (!s) return;
  if (s->shut) (void)s->shut->Shutdown();  // not an error: teardown goes on whatever it answers
  if (s->pump) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *s->env->clock, kTeardownWait);
    auto r = s->pumpDone->Recv(ctx);
    cancel();
    if (r || !base::Is(r.error(), base::ErrQueueClosed)) {
      // The pump may still be inside the event generator: release nothing, keep everything.
      std::lock_guard lock(abandonedMu);
      abandoned->push_back(std::move(s));
      return;
    }
    base::IgnoreError(s->pump->Wait(), "the pump reports through its queue, never as a task error");
  }
  release(*s);
}

size_t Abandoned() {
  std::lock_guard lock(abandonedMu);
  return abandoned->size();
}

void ReapAbandoned() {
  std::lock_guard lock(abandonedMu);
  for (auto it = abandoned->begin(); it != abandoned->end();) {
    if (!(*it)->pumpDone->Closed()) {
      ++it;
      continue;
    }
    base::IgnoreError((*it)->pump->Wait(), "the pump reports through its queue");
    release(**it);
    it = abandoned->erase(it);
  }
}

std::pair<uint32_t, uint32_t> fpsRatio(double fps) {
  const auto m = static_cast<uint32_t>(std::floor(encode::ClampFPS(fps) * 1000 + 0.5));
  if (m % 1000 == 0) return {m / 1000, 1};
  return {m, 1000};
}

base::Result<int64_t> levelFor(const encode::EncoderConfig& cfg) {
  if (cfg.Level != 0) return cfg.Level;
  auto l = encode::LevelFor(cfg.Width, cfg.Height, cfg.MaxFPS);
  if (!l) return base::Fail(l.error());
  return l->Level;
}

}  // namespace kestrova::mf::internal
