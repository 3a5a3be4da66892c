#include "platform/png/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/error.h"
#include "base/format.h"

namespace kestrova::png {
namespace {

// libpng reports errors by long-jumping out of its calls, which must never skip a C++
// destructor. So everything that lives across a call into the library sits in this record,
// owned by the caller's frame, and the frames that call setjmp hold nothing else.
struct State {
  png_structp p = nullptr;
  png_infop info = nullptr;
  char msg[200] = {};
  // Encoding.
  int w = 0, h = 0, level = 0;
  const uint8_t* in = nullptr;
  std::vector<uint8_t> out;
  // Decoding.
  std::span<const uint8_t> src;
  size_t pos = 0;
  Image img;
  std::vector<png_bytep> rows;
};

void onError(png_structp p, png_const_charp msg) {
  auto* st = static_cast<State*>(png_get_error_ptr(p));
  std::snprintf(st->msg, sizeof st->msg, "%s", msg != nullptr ? msg : "unknown error");
  png_longjmp(p, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp p, png_bytep data, size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(p));
  bool ok = true;
  try {
    st->out.insert(st->out.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) png_error(p, "out of memory");
}

void onFlush(png_structp) {}

void onRead(png_structp p, png_bytep data, size_t n) {
  auto* st = static_cast<State*>(png_get_io_ptr(p));
  if (st->src.size() - st->pos < n) png_error(p, "unexpected end of data");
  std::memcpy(data, st->src.data() + st->pos, n);
  st->pos += n;
}

bool writeImage(State* st) {
  if (setjmp(png_jmpbuf(st->p))) return false;
  png_set_write_fn(st->p, st, onWrite, onFlush);
  png_set_compression_level(st->p, st->level);
  png_set_IHDR(st->p, st->info, static_cast<png_uint_32>(st->w), static_cast<png_uint_32>(st->h), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(st->p, st->info);
  for (st->pos = 0; st->pos < static_cast<size_t>(st->h); ++st->pos) {
    png_write_row(st->p, st->in + st->pos * static_cast<size_t>(st->w) * 4);
  }
  png_write_end(st->p, nullptr);
  return true;
}

// Reads the header and sets the transformations that turn every kind of PNG into 8-bit RGBA.
bool readHeader(State* st) {
  if (setjmp(png_jmpbuf(st->p))) return false;
  png_set_read_fn(st->p, st, onRead);
  png_set_user_limits(st->p, kMaxSide, kMaxSide);
  png_read_info(st->p, st->info);
  png_set_expand(st->p);
  png_set_strip_16(st->p);
  png_set_gray_to_rgb(st->p);
  png_set_add_alpha(st->p, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(st->p);
  png_read_update_info(st->p, st->info);
  st->w = static_cast<int>(png_get_image_width(st->p, st->info));
  st->h = static_cast<int>(png_get_image_height(st->p, st->info));
  if (png_get_rowbytes(st->p, st->info) != static_cast<size_t>(st->w) * 4) {
    png_error(st->p, "unexpected row size");
  }
  return true;
}

bool readPixels(State* st) {
  if (setjmp(png_jmpbuf(st->p))) return false;
  png_read_image(st->p, st->rows.data());
  png_read_end(st->p, nullptr);
  return true;
}

base::Error libraryError(std::string_view what, const State& st) {
  return base::Errorf("png: %s: %s", what, st.msg[0] != 0 ? st.msg : "out of memory");
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeRGBA(int w, int h, std::span<const uint8_t> rgba,
                                              int level) {
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
    return std::unexpected(base::Errorf("png: bad image size %dx%d", w, h));
  }
  if (rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
    return std::unexpected(
        base::Errorf("png: %d pixel bytes for a %dx%d image", rgba.size(), w, h));
  }
  if (level < 0 || level > 9) {
    return std::unexpected(base::Errorf("png: compression level %d outside 0..9", level));
  }
  State st;
  st.w = w;
  st.h = h;
  st.level = level;
  st.in = rgba.data();
  st.p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
  if (st.p != nullptr) st.info = png_create_info_struct(st.p);
  bool ok = st.info != nullptr && writeImage(&st);
  png_destroy_write_struct(&st.p, &st.info);
  if (!ok) return std::unexpected(libraryError("encode", st));
  return std::move(st.out);
}

base::Result<Image> DecodeRGBA(std::span<const uint8_t> data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) {
    return std::unexpected(base::Error::New("png: decode: not a PNG signature"));
  }
  State st;
  st.src = data;
  st.p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
  if (st.p != nullptr) st.info = png_create_info_struct(st.p);
  bool ok = st.info != nullptr && readHeader(&st);
  if (ok) {
    try {
      st.img.w = st.w;
      st.img.h = st.h;
      st.img.rgba.resize(static_cast<size_t>(st.w) * static_cast<size_t>(st.h) * 4);
      st.rows.resize(static_cast<size_t>(st.h));
      for (size_t y = 0; y < st.rows.size(); ++y) {
        st.rows[y] = st.img.rgba.data() + y * static_cast<size_t>(st.w) * 4;
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ok = ok && readPixels(&st);
  png_destroy_read_struct(&st.p, &st.info, nullptr);
  if (!ok) return std::unexpected(libraryError("decode", st));
  return std::move(st.img);
}

}  // namespace kestrova::png
