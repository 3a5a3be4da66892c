// The codec question and the software-encoder gate.
#include <array>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "desktop/host/controller.h"
#include "desktop/host/controller_internal.h"
#include "kep/b64u.h"

namespace kestrova::host {

std::string CodecNotice::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("attribution").String(Attribution);
  w.Key("version").String(Version);
  w.Key("url").String(URL);
  w.Key("max_bytes").Int(MaxBytes);
  w.EndObject();
  return w.Take();
}

std::string CodecPhaseEvent::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("phase").String(Phase);
  w.EndObject();
  return w.Take();
}

namespace internal {

codecAsk::codecAsk(Emitter& emit, std::function<void()> showMain, base::Duration timeout,
                   base::Clock& clock)
    : emit_(&emit),
      showMain_(std::move(showMain)),
      timeout_(timeout > base::Duration::zero() ? timeout : kDefaultCodecAskTimeout),
      clock_(&clock) {}

base::Result<bool> codecAsk::ask(const base::Context& ctx, const openh264::Notice& n) {
  std::array<uint8_t, 16> raw{};
  if (base::Error err = base::TryRandomFill(raw)) {
    return base::Fail(base::Errorf("codec question id: %w", err));
  }
  CodecNotice q;
  q.ID = kep::EncodeB64u(raw);
  q.Attribution = n.Attribution;
  q.Version = n.Version;
  q.URL = n.URL;
  q.MaxBytes = n.MaxBytes;
  auto answer = std::make_shared<base::Queue<bool>>(1);
  {
    std::lock_guard lock(mu_);
    pending_ = q;
    answer_ = answer;
    last_ = q.ID;
  }
  struct clearPending {
    codecAsk* a;
    std::string id;
    ~clearPending() {
      std::lock_guard lock(a->mu_);
      if (a->pending_ && a->pending_->ID == id) {
        a->pending_.reset();
        a->answer_.reset();
      }
    }
  } clear{this, q.ID};

  if (showMain_) {
    base::IgnoreError(base::CatchPanicVoid(showMain_), "the question is shown on the page anyway");
  }
  emit_->Emit(kEventCodec, q.JSON());

  auto [wait, cancel] = base::WithTimeout(ctx, *clock_, timeout_);
  auto got = answer->Recv(wait);
  cancel();
  if (!got) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    return false;  // nobody answered in time: declined
  }
  if (*got)
    emit_->Emit(kEventCodecPhase, CodecPhaseEvent{q.ID, std::string(kPhaseDownloading)}.JSON());
  return *got;
}

void codecAsk::finish(const base::Error& err) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = std::exchange(last_, std::string());
  }
  if (id.empty()) return;
  std::string_view phase = kPhaseDone;
  if (err) phase = base::Is(err, openh264::ErrDeclined) ? kPhaseDeclined : kPhaseFailed;
  emit_->Emit(kEventCodecPhase, CodecPhaseEvent{id, std::string(phase)}.JSON());
}

std::optional<CodecNotice> codecAsk::current() const {
  std::lock_guard lock(mu_);
  return pending_;
}

base::Error codecAsk::reply(std::string_view id, bool yes) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->ID != id || !answer_) return ErrNoCodecQuestion;
  // A second answer finds the slot taken and is dropped.
  static_cast<void>(answer_->TrySend(yes));  // not an error: a full queue already holds one
  return {};
}

base::Result<std::unique_ptr<encode::Registry>> gateSoftware(
    const encode::Registry& src, std::shared_ptr<std::atomic<bool>> hwOnly) {
  auto out = encode::NewRegistry();
  for (encode::Factory f : src.Factories(encode::kMIMEH264)) {
    if (f.Priority != kHardwarePriority) {
      f.Open = [open = std::move(f.Open), hwOnly](
                   const base::Context& ctx,
                   const encode::EncoderConfig& cfg) -> base::Result<encode::EncoderPtr> {
        if (hwOnly->load()) {
          return base::Fail(
              base::Errorf("%w: the OpenH264 download was declined", encode::ErrUnsupported));
        }
        return open(ctx, cfg);
      };
    }
    if (base::Error err = out->Register(std::move(f))) {
      return base::Fail(base::Errorf("gate the software encoders: %w", err));
    }
  }
  return out;
}

}  // namespace internal
}  // namespace kestrova::host
