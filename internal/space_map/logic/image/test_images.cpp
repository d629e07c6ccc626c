/*
 * Produces encoded image files in memory for the tests. WritePng and WriteJpeg pass a whole
 * picture through libpng or libjpeg into a string, while PngDeclaring puts a PNG together chunk by
 * chunk. The Patch and Pad functions cut and splice finished files, relying on the layout of such
 * files: IHDR straight after the signature, a 12-byte IEND last, a two-byte start marker in a
 * JPEG. Hand-made PNG chunks go through AppendChunk, which supplies length and CRC.
 */
#include "internal/space_map/logic/image/test_images.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

namespace vek::space_map::image::fixtures {
namespace {

// The io pointer is the string that WritePng registers with png_set_write_fn, so it must outlive
// the encoding.
void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

// Empty but needed: given a null flush function, libpng falls back to one that treats the io
// pointer as a FILE.
void PngFlush(png_structp) {}

// Fixtures are our own valid pictures: an encoder error is a broken test.
[[noreturn]] void PngError(png_structp, png_const_charp message) {
  // libpng requires that its error handler does not return.
  std::fprintf(stderr, "png fixture encoder: %s\n", message);
  std::abort();
}

// Most significant byte first, as PNG stores integers: 13 becomes 00 00 00 0d.
void AppendBe32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// The length counts the data alone, but the CRC covers type and data, hence the joined body.
// Framing costs 12 bytes: length, type and CRC.
void AppendChunk(std::string& s, const char* type, const std::string& data) {
  AppendBe32(s, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  s += body;
  AppendBe32(s, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()))));
}

}  // namespace

std::string WritePng(const Picture& p, PngKind kind) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                            PngError, nullptr);
  png_infop info = png_create_info_struct(png);
  // Holds the addresses of both handles and frees them on every way out, including the throw for
  // too many colours.
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_write_struct(png, info); }
  } guard{&png, &info};
  png_set_write_fn(png, &out, PngWrite, PngFlush);

  int color = PNG_COLOR_TYPE_RGB_ALPHA, depth = 8, channels = 4;
  int interlace = PNG_INTERLACE_NONE;
  switch (kind) {
    case PngKind::kRgba8:
      break;
    case PngKind::kRgb8:
      color = PNG_COLOR_TYPE_RGB, channels = 3;
      break;
    case PngKind::kGrey8:
      color = PNG_COLOR_TYPE_GRAY, channels = 1;
      break;
    case PngKind::kGreyAlpha8:
      color = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2;
      break;
    case PngKind::kGrey1:
      color = PNG_COLOR_TYPE_GRAY, channels = 1, depth = 1;
      break;
    case PngKind::kPalette:
      color = PNG_COLOR_TYPE_PALETTE, channels = 1;
      break;
    case PngKind::kRgba16:
      depth = 16;
      break;
    case PngKind::kRgb16:
      color = PNG_COLOR_TYPE_RGB, channels = 3, depth = 16;
      break;
    case PngKind::kRgba8Interlaced:
      interlace = PNG_INTERLACE_ADAM7;
      break;
  }
  png_set_IHDR(png, info, p.width(), p.height(), depth, color, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

  std::map<uint32_t, int> index;  // palette colour -> entry
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  // The palette must be complete before the header is written, so the pixels are scanned twice:
  // here to number the colours in order of appearance, later to look them up. Alpha is part of the
  // key, so one colour with two alphas takes two entries.
  if (kind == PngKind::kPalette) {
    for (int y = 0; y < p.height(); ++y) {
      for (int x = 0; x < p.width(); ++x) {
        const Rgba c = p.At(x, y);
        const uint32_t key =
            (uint32_t{c.r} << 24) | (c.g << 16) | (c.b << 8) | c.a;
        if (index.contains(key)) continue;
        if (palette.size() == 256) throw std::runtime_error("over 256 colours");
        index[key] = static_cast<int>(palette.size());
        palette.push_back({c.r, c.g, c.b});
        alpha.push_back(c.a);
      }
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()),
                 nullptr);
  }
  png_write_info(png, info);
  // Row transformations are set after png_write_info and before the first row.
  if (depth == 16) png_set_swap(png);  // rows below are little-endian
  // Rows hold one byte per pixel, which libpng packs eight to a byte.
  if (depth == 1) png_set_packing(png);

  // The last factor is the bytes per sample: 1 for depths 1 and 8, 2 for depth 16. Ten kRgb16
  // pixels take 10 * 3 * 2 = 60 bytes.
  const size_t row_bytes =
      static_cast<size_t>(p.width()) * channels * (depth / 8 + (depth == 1));
  // All rows stay in memory because png_write_image takes the whole picture and, for Adam7, goes
  // over it in several passes.
  std::vector<std::vector<png_byte>> rows(p.height(),
                                          std::vector<png_byte>(row_bytes));
  for (int y = 0; y < p.height(); ++y) {
    png_byte* r = rows[y].data();
    for (int x = 0; x < p.width(); ++x) {
      const Rgba c = p.At(x, y);
      const uint8_t rgba[4] = {c.r, c.g, c.b, c.a};
      switch (kind) {
        case PngKind::kGrey8:
          r[x] = c.r;
          break;
        case PngKind::kGrey1:
          r[x] = c.r < 128 ? 0 : 1;
          break;
        case PngKind::kGreyAlpha8:
          r[x * 2] = c.r, r[x * 2 + 1] = c.a;
          break;
        case PngKind::kPalette:
          r[x] = static_cast<png_byte>(
              index.at((uint32_t{c.r} << 24) | (c.g << 16) | (c.b << 8) | c.a));
          break;
        case PngKind::kRgba16:
        case PngKind::kRgb16:
          for (int k = 0; k < channels; ++k) {
            // 257 maps 255 to 65535 exactly, and 0x12 to 0x1212.
            const uint16_t v = static_cast<uint16_t>(rgba[k] * 257);
            r[(x * channels + k) * 2] = v & 0xff;
            r[(x * channels + k) * 2 + 1] = v >> 8;
          }
          break;
        default:
          // RGB has 3 channels, so the loop stops before alpha.
          for (int k = 0; k < channels; ++k) r[x * channels + k] = rgba[k];
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  return out;
}

std::string WriteJpeg(const Picture& p, int quality, JpegKind kind) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard handler ends the process on a fatal error, so no error path follows.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = p.width();
  cinfo.image_height = p.height();
  switch (kind) {
    case JpegKind::kRgb:
    case JpegKind::kProgressive:
      cinfo.input_components = 4;
      // A libjpeg-turbo extension that skips the fourth byte, so picture rows can be passed
      // without a copy.
      cinfo.in_color_space = JCS_EXT_RGBX;
      break;
    case JpegKind::kGrey:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case JpegKind::kCmyk:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_CMYK;
      break;
  }
  // Derives the file's colour space from in_color_space, so it must follow the switch; quality and
  // progression then adjust these defaults.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (kind == JpegKind::kProgressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(p.width()) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = p.Row(static_cast<int>(cinfo.next_scanline));
    // libjpeg's row type is not const, though the encoder only reads the row.
    JSAMPROW r = const_cast<JSAMPROW>(src);
    if (kind == JpegKind::kGrey) {
      for (int x = 0; x < p.width(); ++x) row[x] = src[x * 4];
      r = row.data();
    } else if (kind == JpegKind::kCmyk) {
      for (int x = 0; x < p.width(); ++x) {
        // CMYK stores ink, the complement of light: red 200 becomes cyan 55. Black stays 0.
        for (int k = 0; k < 3; ++k) row[x * 4 + k] = 255 - src[x * 4 + k];
        row[x * 4 + 3] = 0;
      }
      r = row.data();
    }
    // Advances next_scanline, which ends the loop.
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  // Flushes the remaining output; only now do buffer and size describe the whole file.
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress leaves the memory from jpeg_mem_dest to the caller, so it is freed here,
  // after the copy.
  free(buffer);
  return out;
}

std::string PngDeclaring(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  AppendBe32(ihdr, width);
  AppendBe32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  AppendChunk(s, "IHDR", ihdr);
  AppendChunk(s, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  AppendChunk(s, "IEND", "");
  return s;
}

std::string PadPng(const std::string& png, size_t total) {
  // Twelve bytes are the framing of an empty chunk, the smallest possible growth.
  if (total < png.size() + 12) std::abort();
  const size_t end = png.size() - 12;  // the IEND chunk
  std::string out = png.substr(0, end);
  // Growing 100 bytes to 150 takes 38 bytes of filler plus 12 of framing. The lower-case first
  // letter marks the chunk as one a decoder may skip.
  AppendChunk(out, "prVt", std::string(total - png.size() - 12, 'x'));
  return out + png.substr(end);
}

std::string PatchPngSize(const std::string& png, uint32_t width,
                         uint32_t height) {
  // Signature, then the IHDR chunk: length, type, 13 bytes of data, CRC.
  std::string out = png.substr(0, 8);
  // The data starts at 8 + 4 + 4 = 16, and the next chunk at 16 + 13 + 4 = 33. Only the first 8
  // data bytes, width and height, are replaced; depth and colour type stay.
  std::string ihdr = png.substr(16, 13);
  std::string size;
  AppendBe32(size, width);
  AppendBe32(size, height);
  ihdr.replace(0, 8, size);
  AppendChunk(out, "IHDR", ihdr);
  return out + png.substr(33);
}

std::string PatchJpegSize(const std::string& jpeg, uint16_t width,
                          uint16_t height) {
  std::string out = jpeg;
  // Looks for a baseline frame header first, then for the progressive one that kProgressive
  // produces.
  size_t sof = out.find("\xff\xc0", 2);
  if (sof == std::string::npos) sof = out.find("\xff\xc2", 2);
  if (sof == std::string::npos) std::abort();
  // Marker (2), length (2) and precision (1) come before the size, and height comes before width.
  // A height of 300 is written as 01 2c.
  out[sof + 5] = static_cast<char>(height >> 8);
  out[sof + 6] = static_cast<char>(height & 0xff);
  out[sof + 7] = static_cast<char>(width >> 8);
  out[sof + 8] = static_cast<char>(width & 0xff);
  return out;
}

std::string PadJpeg(const std::string& jpeg, size_t total) {
  // The smallest comment segment is 4 bytes, a marker and a length without text.
  if (total < jpeg.size() + 4) std::abort();
  std::string comments;
  size_t left = total - jpeg.size();
  while (left > 0) {
    // A comment segment: FF FE, a length that counts itself, the text.
    size_t n = std::min<size_t>(left, 65535 + 2);
    // A rest of 1 to 3 bytes could not form a segment. With 65539 left, 65537 would leave 2;
    // taking 65533 leaves 6.
    if (left - n != 0 && left - n < 4) n -= 4;  // leave room for one more
    // The length field includes its own two bytes but not the marker, so the largest segment,
    // 65537 bytes, has 65533 of text and a length of 65535.
    const size_t text = n - 4;
    comments += "\xff\xfe";
    comments += static_cast<char>((text + 2) >> 8);
    comments += static_cast<char>((text + 2) & 0xff);
    comments += std::string(text, 'c');
    left -= n;
  }
  return jpeg.substr(0, 2) + comments + jpeg.substr(2);
}

Picture Pattern(int width, int height, uint8_t alpha) {
  // Uninitialised memory is fine here because the loops set every pixel.
  Picture p = MustValue(Picture::NewUninitialised(width, height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.Set(x, y,
            {static_cast<uint8_t>((x * 7 + y) & 255),
             static_cast<uint8_t>((y * 5) & 255),
             static_cast<uint8_t>((x ^ y) & 255), alpha});
    }
  }
  return p;
}

}  // namespace vek::space_map::image::fixtures
