#include "testing/video_stream.h"

#include <chrono>
#include <span>

#include "agent/encode/annexb/annexb.h"
#include "agent/encode/openh264/openh264.h"
#include "agent/media/yuv/yuv.h"

namespace kestrova::testing {

namespace {

encode::EncoderConfig configFor(const VideoStreamOptions& o, int64_t w, int64_t h) {
  encode::EncoderConfig c;
  c.Width = w;
  c.Height = h;
  c.MaxFPS = o.FPS;
  c.BitrateBps = o.BitrateBps;
  c.Content = encode::ContentVideo;
  return c;
}

// A diagonal gradient that slides and a bright square that travels, so every frame differs.
void draw(yuv::I420& p, int64_t frame) {
  for (int64_t y = 0; y < p.H; ++y) {
    for (int64_t x = 0; x < p.W; ++x) {
      p.Y[static_cast<size_t>(y * p.StrideY + x)] =
          static_cast<uint8_t>((x + y + frame * 4) & 0x7F);
    }
  }
  const int64_t side = std::min<int64_t>(32, std::min(p.W, p.H));
  const int64_t x0 = (frame * 8) % (p.W - side + 1), y0 = (frame * 4) % (p.H - side + 1);
  for (int64_t y = y0; y < y0 + side; ++y) {
    for (int64_t x = x0; x < x0 + side; ++x) p.Y[static_cast<size_t>(y * p.StrideY + x)] = 235;
  }
  for (int64_t y = 0; y < p.H / 2; ++y) {
    for (int64_t x = 0; x < p.W / 2; ++x) {
      const auto i = static_cast<size_t>(y * p.StrideC + x);
      p.U[i] = static_cast<uint8_t>(96 + ((x + frame) & 63));
      p.V[i] = static_cast<uint8_t>(160 - ((y + frame) & 63));
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<VideoStream>> VideoStream::New(VideoStreamOptions opt) {
  std::unique_ptr<encode::Registry> own;
  const encode::Registry* reg = opt.Encoders;
  if (reg == nullptr) {
    own = encode::NewRegistry();
    openh264::Options o;
    o.Loader = openh264::Loader{};
    o.Loader->Dir = "/nonexistent/kestrova-openh264";  // nothing is fetched: the system library
    if (base::Error err = openh264::Register(*own, std::move(o))) return base::Fail(err);
    reg = own.get();
  }
  auto chain = reg->Open(base::Context::Background(), encode::kMIMEH264,
                         configFor(opt, opt.Width, opt.Height));
  if (!chain) return base::Fail(chain.error());
  return std::shared_ptr<VideoStream>(new VideoStream(opt, std::move(own), std::move(*chain)));
}

VideoStream::VideoStream(VideoStreamOptions opt, std::unique_ptr<encode::Registry> own,
                         std::unique_ptr<encode::Chain> chain)
    : opt_(opt), own_(std::move(own)), chain_(std::move(chain)), w_(opt.Width), h_(opt.Height) {}

VideoStream::~VideoStream() { base::IgnoreError(Close(), "test stream going away"); }

base::Error VideoStream::Close() {
  {
    std::lock_guard lock(mu_);
    ++rec_.Closes;
    if (closed_) return {};
    closed_ = true;
  }
  return chain_->Close();
}

void VideoStream::RequestKeyframe() {
  {
    std::lock_guard lock(mu_);
    ++rec_.KeyframeRequests;
  }
  keyframe_ = true;
}

void VideoStream::SetBitrate(int64_t bps) {
  {
    std::lock_guard lock(mu_);
    rec_.Bitrates.push_back(bps);
  }
  chain_->SetBitrate(bps);
}

std::pair<int64_t, int64_t> VideoStream::Size() {
  std::lock_guard lock(mu_);
  return {w_, h_};
}

void VideoStream::Resize(int64_t w, int64_t h) {
  std::lock_guard lock(mu_);
  w_ = w;
  h_ = h;
}

VideoStream::Record VideoStream::Stats() const {
  std::lock_guard lock(mu_);
  return rec_;
}

base::Error VideoStream::Run(const base::Context& ctx, SampleFunc onSample, ResizeFunc onResize) {
  const auto interval = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(1.0 / (opt_.FPS > 0 ? opt_.FPS : 30)));
  std::unique_ptr<yuv::I420> pic;
  int64_t produced = 0;
  for (int64_t frame = 0;; ++frame) {
    if (ctx.Done()) return ctx.Err();
    int64_t w, h;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrVideoStreamClosed;
      w = w_;
      h = h_;
    }
    bool idr = keyframe_.exchange(false);
    if (!pic || pic->W != w || pic->H != h) {
      if (pic) {
        if (base::Error err = chain_->Reconfigure(configFor(opt_, w, h))) return err;
        if (onResize) onResize(w, h);
        idr = true;
      }
      auto p = yuv::NewI420(w, h);
      if (!p) return p.error();
      pic = std::move(*p);
    }
    draw(*pic, frame);
    auto out = chain_->Encode(pic.get(), idr);
    if (!out) return out.error();
    if (!out->empty()) {
      const bool key = annexb::HasIDR(std::span<const uint8_t>(*out));
      {
        std::lock_guard lock(mu_);
        ++rec_.Samples;
        if (key) ++rec_.KeyFrames;
      }
      if (onSample) {
        if (base::Error err = onSample(*out, interval)) return err;
      }
      if (opt_.Frames > 0 && ++produced >= opt_.Frames) return {};
    }
    if (base::Error err = opt_.Clock->Sleep(ctx, interval)) return err;
  }
}

}  // namespace kestrova::testing
