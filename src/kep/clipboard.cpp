#include "kep/clipboard.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "kep/jcs.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"

namespace kestrova::kep {

// ---- the part ----

base::Error ClipboardText::validate() const {
  if (seq < 0 || seq > kClipboardMaxSeq) {
    return base::Errorf("%s: seq %d outside [0, 2^53-1]: %w", kClipboardTextType, seq,
                        ErrBadMessage);
  }
  if (parts < 1 || parts > kClipboardMaxParts) {
    return base::Errorf("%s: parts %d outside [1, %d]: %w", kClipboardTextType, parts,
                        kClipboardMaxParts, ErrBadMessage);
  }
  if (part < 0 || part >= parts) {
    return base::Errorf("%s: part %d outside [0, %d): %w", kClipboardTextType, part, parts,
                        ErrBadMessage);
  }
  if (text.size() > kClipboardMaxText) {
    return base::Errorf("%s: text is %d bytes, limit %d: %w", kClipboardTextType, text.size(),
                        kClipboardMaxText, ErrMessageTooLarge);
  }
  if (!base::ValidUTF8(text)) {
    return base::Errorf("%s: text is not valid UTF-8: %w", kClipboardTextType, ErrBadMessage);
  }
  return {};
}

// ---- splitting ----

int escapedLen(char32_t r) {
  switch (r) {
    case '"':
    case '\\':
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
      return 2;
    default:
      break;
  }
  if (r < 0x20) return 6;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= 0x10FFFF) return 4;
  return -1;
}

base::Result<std::vector<ClipboardText>> SplitClipboardText(int64_t seq, std::string_view text) {
  if (text.size() > kClipboardMaxText) {
    return base::Fail(base::Errorf("split clipboard text: %d bytes, limit %d: %w", text.size(),
                                   kClipboardMaxText, ErrMessageTooLarge));
  }
  if (!base::ValidUTF8(text)) {
    return base::Fail(base::Errorf("split clipboard text: not valid UTF-8: %w", ErrBadMessage));
  }
  if (seq < 0 || seq > kClipboardMaxSeq) {
    return base::Fail(base::Errorf("split clipboard text: seq %d: %w", seq, ErrBadMessage));
  }

  // The byte offsets where parts begin; the text is valid UTF-8, so every rune decodes.
  std::vector<size_t> starts = {0};
  size_t budget = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    int esc;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      esc = escapedLen(c);
    } else {
      auto [r, n] = base::DecodeRune(text.substr(i));
      width = n;
      esc = escapedLen(r);
    }
    if (budget + static_cast<size_t>(esc) > kClipboardPartBudget) {
      starts.push_back(i);
      budget = 0;
    }
    budget += static_cast<size_t>(esc);
    i += width;
  }

  std::vector<ClipboardText> parts;
  parts.reserve(starts.size());
  const auto total = static_cast<int64_t>(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    ClipboardText p;
    p.seq = seq;
    p.part = static_cast<int64_t>(k);
    p.parts = total;
    p.text.assign(text.substr(starts[k], end - starts[k]));
    parts.push_back(std::move(p));
  }
  return parts;
}

// ---- assembling ----

void ClipboardAssembler::Close() {
  closed_ = true;
  std::string().swap(buf_);  // release the memory, not only the contents
}

void ClipboardAssembler::Reset() {
  started_ = false;
  seq_ = 0;
  parts_ = 0;
  next_ = 0;
  closed_ = false;
  std::string().swap(buf_);
}

base::Result<std::optional<std::string>> ClipboardAssembler::Add(const ClipboardText& part) {
  if (base::Error err = part.validate()) {
    if (started_ && part.seq == seq_) Close();
    return base::Fail(err);
  }
  if (started_ && part.seq < seq_) {
    return base::Fail(
        base::Errorf("clipboard: stale seq %d, current %d: %w", part.seq, seq_, ErrBadMessage));
  }
  if (started_ && part.seq == seq_ && closed_) {
    return base::Fail(base::Errorf("clipboard: seq %d is already finished or failed: %w", part.seq,
                                   ErrBadMessage));
  }
  if (!started_ || part.seq > seq_) {
    started_ = true;
    seq_ = part.seq;
    parts_ = part.parts;
    next_ = 0;
    closed_ = false;
    std::string().swap(buf_);
  }
  if (part.part != next_ || part.parts != parts_) {
    const int64_t want_part = next_, want_parts = parts_;
    Close();
    return base::Fail(base::Errorf("clipboard: seq %d: got part %d of %d, want part %d of %d: %w",
                                   part.seq, part.part, part.parts, want_part, want_parts,
                                   ErrBadMessage));
  }
  if (buf_.size() + part.text.size() > kClipboardMaxText) {
    Close();
    return base::Fail(base::Errorf("clipboard: seq %d exceeds %d bytes: %w", part.seq,
                                   kClipboardMaxText, ErrMessageTooLarge));
  }
  // Grow geometrically but never past the 1 MiB a text can reach.
  const size_t need = buf_.size() + part.text.size();
  if (need > buf_.capacity()) {
    buf_.reserve(std::min(std::max(need, buf_.capacity() * 2), kClipboardMaxText));
  }
  buf_ += part.text;
  ++next_;
  if (next_ < parts_) return std::optional<std::string>();

  std::string whole = std::move(buf_);
  Close();
  return std::optional<std::string>(std::move(whole));
}

// ---- the message ----

base::Result<std::string> MarshalClipboard(const ClipboardText& part) {
  if (base::Error err = part.validate()) {
    return base::Fail(base::Errorf("marshal ke.clipboard: %w", err));
  }
  jsonWriter w(part.text.size() + 96);
  w.begin();
  w.str("t", kClipboardTextType);
  w.integer("seq", part.seq);
  w.integer("part", part.part);
  w.integer("parts", part.parts);
  w.str("text", part.text);
  w.end();
  if (w.buf.size() > kClipboardMaxMessage) {
    return base::Fail(base::Errorf("marshal ke.clipboard: %d bytes, limit %d: %w", w.buf.size(),
                                   kClipboardMaxMessage, ErrMessageTooLarge));
  }
  return std::move(w.buf);
}

base::Result<ClipboardText> ParseClipboard(std::string_view data) {
  auto obj = parseObjectMode(data, kClipboardMaxMessage, "ke.clipboard message", true);
  if (!obj) return base::Fail(NewControlError({.err = obj.error()}));

  const jsonValue* t = member(*obj, "t");
  if (t == nullptr || t->kind != jsonKind::kString) {
    return base::Fail(
        NewControlError({.err = base::Errorf("field \"t\" must be a string: %w", ErrBadMessage)}));
  }
  if (t->s != kClipboardTextType) {
    return base::Fail(
        NewControlError({.type = t->s, .err = base::Errorf("unknown type: %w", ErrUnknownType)}));
  }

  fieldDecoder d{std::string(kClipboardTextType)};
  ClipboardText part;
  part.seq = d.integer(*obj, "seq", -kClipboardMaxSeq, kClipboardMaxSeq);
  part.part = d.integer(*obj, "part", -kClipboardMaxSeq, kClipboardMaxSeq);
  part.parts = d.integer(*obj, "parts", -kClipboardMaxSeq, kClipboardMaxSeq);
  part.text = d.str(*obj, "text");
  if (d.err()) return base::Fail(NewControlError({.type = t->s, .err = d.err()}));
  if (base::Error err = part.validate()) {
    return base::Fail(NewControlError({.type = t->s, .err = err}));
  }
  return part;
}

}  // namespace kestrova::kep
