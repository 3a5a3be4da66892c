#include <cstdlib>

#include "agent/clipboard/clipboard.h"
#include "base/format.h"
#include "platform/x11/clipboard.h"

namespace kestrova::clipboard {
namespace {

// Gives the platform layer's failures the clipboard's own sentinels.
base::Error Translate(const base::Error& err) {
  if (!err) return err;
  if (base::Is(err, x11::ErrClipboardClosed)) return ErrClipboardClosed;
  if (base::Is(err, x11::ErrSelectionBusy)) return base::Errorf("%w: %w", ErrBusy, err);
  if (base::Is(err, x11::ErrClipboardLarge)) return base::Errorf("%w: %w", ErrTooLarge, err);
  return err;
}

class osClipboard : public OS {
 public:
  explicit osClipboard(std::unique_ptr<x11::Clipboard> clip) : clip_(std::move(clip)) {}
  ~osClipboard() override { clip_->Close(); }

  base::Result<uint32_t> Sequence() override {
    auto seq = clip_->Sequence();
    if (!seq) return base::Fail(Translate(seq.error()));
    return *seq;
  }
  base::Result<Text> ReadText() override {
    auto got = clip_->Read();
    if (!got) return base::Fail(Translate(got.error()));
    return Text{std::move(got->text), got->present};
  }
  base::Error WriteText(std::string_view text) override { return Translate(clip_->Write(text)); }
  base::Error Close() override {
    clip_->Close();
    return {};
  }

 private:
  std::unique_ptr<x11::Clipboard> clip_;
};

}  // namespace

base::Result<std::shared_ptr<OS>> NewOS() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return base::Fail(base::Errorf("%w: DISPLAY is not set", ErrClipboardUnsupported));
  }
  auto clip = x11::Clipboard::Open();
  if (!clip) return base::Fail(base::Errorf("%w: %w", ErrClipboardUnsupported, clip.error()));
  return std::shared_ptr<OS>(std::make_shared<osClipboard>(std::move(*clip)));
}

}  // namespace kestrova::clipboard
