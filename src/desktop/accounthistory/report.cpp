#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "desktop/accounthistory/accounthistory.h"

namespace kestrova::accounthistory {

// ---- Reporter

Reporter::Reporter(std::shared_ptr<Queue> queue, std::shared_ptr<Gate> gate,
                   std::shared_ptr<Sender> sender)
    : queue_(std::move(queue)), gate_(std::move(gate)), sender_(std::move(sender)) {}

std::pair<bool, base::Error> Reporter::Enqueue(const base::Context& ctx, const Record& r) {
  if (!r.Valid() || !gate_->Keep(ctx)) return {false, {}};
  return {true, queue_->Add(r)};
}

std::pair<size_t, base::Error> Reporter::Flush(const base::Context& ctx) {
  std::lock_guard lock(flushMu_);
  size_t count = 0;
  while (!ctx.Done()) {
    auto batch = queue_->Peek(kBatch);
    if (batch.empty()) return {count, {}};
    if (!gate_->Send(ctx)) return {count, {}};
    auto err = sender_->Send(ctx, batch);
    if (!err) {
      if (auto derr = queue_->Drop(batch.size())) return {count, derr};
      count += batch.size();
      continue;
    }
    if (base::Is(err, ErrRefused)) {
      // The service will never take these: drop them so they cannot block the rest.
      if (auto derr = queue_->Drop(batch.size())) return {count, derr};
      continue;
    }
    if (base::Is(err, ErrHistoryOff)) return {count, queue_->Clear()};
    return {count, base::Errorf("accounthistory: send: %w", err)};
  }
  return {count, ctx.Err()};
}

base::Error Reporter::Clear() { return queue_->Clear(); }

// ---- HTTPSender

base::Error HTTPSender::Send(const base::Context& ctx, const std::vector<Record>& records) {
  if (records.empty() || records.size() > kBatch) {
    return base::Errorf("accounthistory: a batch is 1 to %d records", kBatch);
  }
  if (!API) return base::Errorf("accounthistory: request: %w", base::Error::New("no API"));
  base::JSONWriter w;
  w.BeginObject().Key("records").BeginArray();
  for (const auto& r : records) w.Raw(r.JSON());
  w.EndArray().EndObject();
  auto [dctx, cancel] = base::WithTimeout(ctx, Clock ? *Clock : base::SystemClock(),
                                          Timeout.count() == 0 ? kSendTimeout : Timeout);
  auto resp = API(dctx, "POST", kHistoryPath, w.str(), "application/json");
  cancel();
  if (!resp) return base::Errorf("accounthistory: request: %w", resp.error());
  std::string code;
  if (auto body = base::ParseJSON(resp->Body); body && body->IsObject()) {
    if (const auto* c = body->FindExact("code"); c && c->kind == base::JSONKind::kString) {
      code = c->text;
    }
  }
  switch (resp->Status) {
    case 200:
      return {};
    case 400:
      return ErrRefused;
    default:
      if (resp->Status == 403 && code == "permission_denied") return ErrHistoryOff;
      return base::Errorf("accounthistory: HTTP %d %s", resp->Status, code);
  }
}

// ---- ProfileGate

base::Clock& ProfileGate::clock() const { return Now ? *Now : base::SystemClock(); }

bool ProfileGate::signedIn() const {
  if (!SignedIn) return false;
  bool in = false;
  // A predicate that throws counts as signed out.
  base::IgnoreError(base::CatchPanicVoid([&] { in = SignedIn(); }),
                    "a failing sign-in test counts as signed out");
  return in;
}

void ProfileGate::forget() {
  std::lock_guard lock(mu_);
  known_ = false;
  days_ = 0;
  readAt_.reset();
}

std::optional<bool> ProfileGate::refresh(const base::Context& ctx) {
  if (!API) return std::nullopt;
  auto [rctx, cancel] =
      base::WithTimeout(ctx, clock(), ReadTimeout.count() == 0 ? kProfileTimeout : ReadTimeout);
  auto resp = API(rctx, "GET", kProfilePath, "", "");
  cancel();
  if (!resp || resp->Status != 200) return std::nullopt;
  auto body = base::ParseJSON(resp->Body);
  if (!body || !body->IsObject()) return std::nullopt;
  const auto* d = body->FindExact("history_days");
  if (!d || d->kind != base::JSONKind::kNumber) return std::nullopt;
  auto days = d->Int();
  if (!days) return std::nullopt;
  std::lock_guard lock(mu_);
  days_ = *days;
  known_ = true;
  readAt_ = clock().Now();
  return days_ > 0;
}

bool ProfileGate::Keep(const base::Context& ctx) {
  if (!signedIn()) {
    forget();
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (known_) return days_ > 0;
  }
  // Unknown profile: keep, so that nothing is lost while the service cannot be reached.
  return refresh(ctx).value_or(true);
}

bool ProfileGate::Send(const base::Context& ctx) {
  if (!signedIn()) {
    forget();
    return false;
  }
  {
    std::lock_guard lock(mu_);
    base::Duration ttl = TTL.count() == 0 ? kProfileTTL : TTL;
    if (known_ && readAt_ && clock().Now() - *readAt_ < ttl) return days_ > 0;
  }
  return refresh(ctx).value_or(false);
}

void ProfileGate::Invalidate() {
  std::lock_guard lock(mu_);
  readAt_.reset();
}

}  // namespace kestrova::accounthistory
