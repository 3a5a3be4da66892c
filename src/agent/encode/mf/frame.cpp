// One frame through the transform: samples in and out, event waits under one deadline, and the
// parameter-set cache.
#include <cstring>

#include "agent/encode/annexb/annexb.h"
#include "agent/encode/mf/mf_internal.h"
#include "base/context.h"
#include "base/format.h"

namespace kestrova::mf::internal {

namespace {

const base::Error ErrNoSample = base::Error::New("mf: ProcessOutput returned no sample");

base::Result<mft::SamplePtr> newSample(Env& env, const uint8_t* data, size_t len, int64_t size) {
  for (const char* proc : {"MFCreateMemoryBuffer", "MFCreateSample"}) {
    std::string why;
    if (!env.platform->Bind(proc, &why)) {
      return base::Fail(base::Errorf("mf: %s: %w", proc, base::Error::New(why)));
    }
  }
  if (size < 1 || size > kMaxSample || size < static_cast<int64_t>(len)) {
    return base::Fail(base::Errorf("mf: sample of %d bytes", size));
  }
  mft::MediaBufferPtr buf;
  if (base::Error err = Check(env.platform->CreateMemoryBuffer(static_cast<uint32_t>(size), &buf),
                              "MFCreateMemoryBuffer")) {
    return base::Fail(err);
  }
  if (data != nullptr) {
    uint8_t* dst = nullptr;
    if (base::Error err = Check(buf->Lock(&dst, nullptr, nullptr), "IMFMediaBuffer::Lock")) {
      return base::Fail(err);
    }
    if (len > 0) std::memcpy(dst, data, len);
    // not an error: the bytes are in; an unlock failure changes nothing for us
    (void)buf->Unlock();
    if (base::Error err = Check(buf->SetCurrentLength(static_cast<uint32_t>(len)),
                                "IMFMediaBuffer::SetCurrentLength")) {
      return base::Fail(err);
    }
  }
  mft::SamplePtr sample;
  if (base::Error err = Check(env.platform->CreateSample(&sample), "MFCreateSample")) {
    return base::Fail(err);
  }
  if (base::Error err = Check(sample->AddBuffer(buf), "IMFSample::AddBuffer")) {
    return base::Fail(err);
  }
  return sample;
}

base::Result<std::vector<uint8_t>> readSample(const mft::SamplePtr& sample) {
  mft::MediaBufferPtr buf;
  if (base::Error err =
          Check(sample->ConvertToContiguousBuffer(&buf), "IMFSample::ConvertToContiguousBuffer")) {
    return base::Fail(err);
  }
  uint8_t* data = nullptr;
  uint32_t max = 0;
  uint32_t cur = 0;
  if (base::Error err = Check(buf->Lock(&data, &max, &cur), "IMFMediaBuffer::Lock")) {
    return base::Fail(err);
  }
  std::vector<uint8_t> out;
  base::Error err;
  if (cur > kMaxSample || cur > max) {
    err = base::Errorf("mf: output sample of %d bytes (buffer %d)", static_cast<int64_t>(cur),
                       static_cast<int64_t>(max));
  } else if (cur > 0 && data != nullptr) {
    out.assign(data, data + cur);
  }
  (void)buf->Unlock();  // not an error: the bytes are copied (or refused) already
  if (err) return base::Fail(err);
  return out;
}

base::Error renegotiate(Session& s) {
  mft::MediaTypePtr t;
  if (base::Error err = Check(s.mft->GetOutputAvailableType(s.outID, 0, &t),
                              "IMFTransform::GetOutputAvailableType")) {
    return err;
  }
  return Check(s.mft->SetOutputType(s.outID, t, 0), "IMFTransform::SetOutputType");
}

// An empty result: the transform produced nothing this time.
base::Result<std::vector<uint8_t>> processOutput(Session& s) {
  mft::OutputDataBuffer buf;
  buf.streamID = s.outID;
  if (!s.providesSamples) {
    auto sample = newSample(*s.env, nullptr, 0, s.outSize != 0 ? s.outSize : kDefaultOutputSize);
    if (!sample) return base::Fail(sample.error());
    buf.sample = std::move(*sample);
  }
  uint32_t status = 0;
  const mft::HRESULT hr = s.mft->ProcessOutput(0, &buf, &status);
  buf.events.reset();
  const mft::SamplePtr sample = std::move(buf.sample);
  if (hr == mft::kStreamChange) {
    if (base::Error err = renegotiate(s)) return base::Fail(err);
    return std::vector<uint8_t>{};
  }
  if (hr == mft::kNeedMoreInput) return std::vector<uint8_t>{};
  if (base::Error err = Check(hr, "IMFTransform::ProcessOutput")) return base::Fail(err);
  if (!sample) return base::Fail(ErrNoSample);
  return readSample(sample);
}

// The next event's type, or the deadline, the pump's last word or a failed event status.
base::Result<uint32_t> wait(Session& s, const base::Context& ctx) {
  auto ev = s.evCh->Recv(ctx);
  if (!ev) {
    if (ctx.Err()) return base::Fail(base::Errorf("mf: %s: no event before the deadline", s.name));
    return base::Fail(ev.error());
  }
  if (ev->err) {
    s.pumpErr = ev->err;
    return base::Fail(ev->err);
  }
  if (mft::Failed(ev->status)) {
    return base::Fail(
        NewComError(base::Sprintf("MFT event %d", static_cast<int64_t>(ev->typ)), ev->status));
  }
  return ev->typ;
}

}  // namespace

base::Result<std::vector<uint8_t>> Session::encode(std::span<const uint8_t> frame,
                                                   base::Duration timeout) {
  if (pumpErr) return base::Fail(base::Errorf("mf: event pump stopped: %w", pumpErr));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *env->clock, timeout);
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() { fn(); }
  } done{cancel};

  while (needInput <= 0) {
    auto typ = wait(*this, ctx);
    if (!typ) return base::Fail(typ.error());
    if (*typ == mft::kEventNeedInput) {
      ++needInput;
    } else if (*typ == mft::kEventHaveOutput) {
      // Output of an earlier frame: drained and dropped.
      auto out = processOutput(*this);
      if (!out) return base::Fail(out.error());
    }
  }

  auto sample = newSample(*env, frame.data(), frame.size(), static_cast<int64_t>(frame.size()));
  if (!sample) return base::Fail(sample.error());
  const int64_t at = (env->clock->Monotonic() - start).count() / 100;
  if (base::Error err = Check((*sample)->SetSampleTime(at), "IMFSample::SetSampleTime")) {
    return base::Fail(err);
  }
  if (base::Error err =
          Check((*sample)->SetSampleDuration(duration), "IMFSample::SetSampleDuration")) {
    return base::Fail(err);
  }
  const mft::HRESULT hr = mft->ProcessInput(inID, *sample, 0);
  sample->reset();
  if (base::Error err = Check(hr, "IMFTransform::ProcessInput")) return base::Fail(err);
  --needInput;

  for (;;) {
    auto typ = wait(*this, ctx);
    if (!typ) return base::Fail(typ.error());
    if (*typ == mft::kEventNeedInput) {
      ++needInput;
    } else if (*typ == mft::kEventHaveOutput) {
      auto out = processOutput(*this);
      if (!out) return base::Fail(out.error());
      if (!out->empty()) return out;
    }
  }
}

base::Result<std::vector<uint8_t>> Fix(ParamCache& c, std::vector<uint8_t> unit) {
  static constexpr uint8_t kStart4[] = {0, 0, 0, 1};
  const bool annexB = (unit.size() >= 4 && std::memcmp(unit.data(), kStart4, 4) == 0) ||
                      (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1);
  if (!annexB) return base::Fail(ErrNotAnnexB);
  bool idr = false;
  bool sps = false;
  bool pps = false;
  for (std::span<uint8_t> nal : annexb::SplitNALs(std::span<uint8_t>(unit))) {
    switch (annexb::NALType(nal)) {
      case annexb::kTypeIDR:
        idr = true;
        break;
      case annexb::kTypeSPS:
        // Baseline output that obeys the constrained subset is announced as such, since the
        // viewer negotiated Constrained Baseline.
        if (nal.size() >= 4 && nal[1] == 66) nal[2] |= 0xC0;
        c.sps.assign(nal.begin(), nal.end());
        sps = true;
        break;
      case annexb::kTypePPS:
        c.pps.assign(nal.begin(), nal.end());
        pps = true;
        break;
      default:
        break;
    }
  }
  if (!idr || (sps && pps)) return unit;
  if (c.sps.empty() || c.pps.empty()) return base::Fail(ErrNoParameterSets);
  std::vector<uint8_t> out;
  out.reserve(unit.size() + c.sps.size() + c.pps.size() + 8);
  if (!sps) {
    out.insert(out.end(), std::begin(kStart4), std::end(kStart4));
    out.insert(out.end(), c.sps.begin(), c.sps.end());
  }
  if (!pps) {
    out.insert(out.end(), std::begin(kStart4), std::end(kStart4));
    out.insert(out.end(), c.pps.begin(), c.pps.end());
  }
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

}  // namespace kestrova::mf::internal
