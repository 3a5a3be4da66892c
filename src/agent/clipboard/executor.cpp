#include "agent/clipboard/clipboard.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::clipboard {

const base::Error ErrNoGrant = base::Error::New("clipboard: no valid grant");
const base::Error ErrTooLarge = base::Error::New("clipboard: text exceeds 1 MiB");
const base::Error ErrNotUTF8 = base::Error::New("clipboard: text is not valid UTF-8");
const base::Error ErrBusy = base::Error::New("clipboard: held by another application");
const base::Error ErrClipboardClosed = base::Error::New("clipboard: closed");
const base::Error ErrClipboardUnsupported =
    base::Error::New("clipboard: not supported on this platform");

base::Result<Text> Executor::Read(const Grant& grant) {
  if (!grant.Allows(kCapRead) || !grant.Valid()) return base::Fail(ErrNoGrant);
  auto got = os_->ReadText();
  if (!got) return base::Fail(base::Errorf("clipboard read: %w", got.error()));
  // A revocation while the read was running must not let the text out.
  if (!grant.Valid()) return base::Fail(ErrNoGrant);
  return got;
}

base::Error Executor::Write(const Grant& grant, std::string_view text) {
  if (!grant.Allows(kCapWrite) || !grant.Valid()) return ErrNoGrant;
  if (text.size() > kMaxText) return ErrTooLarge;
  if (!base::ValidUTF8(text)) return ErrNotUTF8;
  if (base::Error err = os_->WriteText(text)) return base::Errorf("clipboard write: %w", err);
  return {};
}

base::Result<uint32_t> Executor::Sequence() {
  auto seq = os_->Sequence();
  if (!seq) return base::Fail(base::Errorf("clipboard sequence: %w", seq.error()));
  return seq;
}

base::Error Executor::Close() { return os_->Close(); }

}  // namespace kestrova::clipboard
