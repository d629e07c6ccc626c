#include "internal/space_map/logic/image/codec.h"

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "common/core/log.h"

namespace vek::space_map::image {
namespace {

Error DecodeError(std::string_view what, std::string_view detail) {
  return Errorf(Code::kInvalidParameter, "{}: {}", what, detail);
}

Error NotAPicture() {
  return Error(Code::kInvalidParameter,
               "invalid image: not a JPEG or PNG file");
}

Error TooShort(std::string_view what, int64_t width, int64_t height) {
  return Errorf(Code::kInvalidParameter, "{} data too short for {} x {} pixels",
                what, width, height);
}

// --- PNG -------------------------------------------------------------------

// Deflate's best case: a 258-byte match in two bits, about 1032 to 1; the
// margin covers the stream's own header and end.
constexpr int64_t kDeflateMaxRatio = 1040;

uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// The bytes of every IDAT chunk of a file whose signature was checked; a
// chunk cut short counts what the file holds of it.
int64_t PngDataBytes(std::string_view bytes) {
  int64_t total = 0;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const uint64_t length = BigEndian32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    const uint64_t left = bytes.size() - (at + 8);
    if (type == "IDAT") total += static_cast<int64_t>(std::min(length, left));
    if (type == "IEND" || length + 4 > left) break;
    at += 8 + length + 4;
  }
  return total;
}

// The filtered rows of the picture before compression: each row holds its
// filter byte and its samples of `bit_depth` bits.
int64_t PngRawBytes(const png_image& img, int bit_depth) {
  const int64_t channels = PNG_IMAGE_PIXEL_CHANNELS(img.format);
  const int64_t bits = (img.format & PNG_FORMAT_FLAG_COLORMAP)
                           ? bit_depth
                           : channels * bit_depth;
  return int64_t{img.height} * (1 + (int64_t{img.width} * bits + 7) / 8);
}

// Begins reading a PNG: the header is read and checked. On success `img`
// must be freed by the caller; on failure it is freed here.
Status BeginPng(std::string_view bytes, png_image* img) {
  std::memset(img, 0, sizeof *img);
  img->version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(img, bytes.data(), bytes.size())) {
    Error e = DecodeError("invalid PNG image", img->message);
    png_image_free(img);
    return e;
  }
  Status ok = CheckPixelBudget(img->width, img->height);
  // The IHDR chunk comes first: its bit depth is byte 24 of the file.
  const int bit_depth = bytes.size() > 24 ? static_cast<uint8_t>(bytes[24]) : 8;
  if (ok && PngDataBytes(bytes) * kDeflateMaxRatio <
                PngRawBytes(*img, std::max(bit_depth, 1))) {
    ok = TooShort("PNG", img->width, img->height);
  }
  if (!ok) png_image_free(img);
  return ok;
}

Result<Picture> DecodePng(std::string_view bytes) {
  png_image img;
  RETURN_IF_ERROR(BeginPng(bytes, &img));
  img.format = PNG_FORMAT_RGBA;
  // A 16-bit file without gamma information is taken as sRGB like an 8-bit
  // one (the library would otherwise assume linear samples and brighten it).
  img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  auto picture = Picture::NewUninitialised(img.width, img.height);
  if (!picture) {
    png_image_free(&img);
    return picture.error();
  }
  if (!png_image_finish_read(&img, nullptr, picture->Bytes().data(),
                             static_cast<png_int_32>(picture->stride()),
                             nullptr)) {
    Error e = DecodeError("invalid PNG image", img.message);
    png_image_free(&img);
    return e;
  }
  png_image_free(&img);
  return picture;
}

// --- JPEG ------------------------------------------------------------------
//
// libjpeg reports a fatal error through error_exit, which by default ends the
// process. Ours longjmps back to the setjmp of the phase that called into the
// library. The phases below hold no object with a destructor between their
// setjmp and the library calls, so the jump skips nothing that needs
// cleaning up; the C++ side (the picture, the error) lives in the caller.

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

void JpegOutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  VLOG_DEBUG("jpeg decoder: {}", text);
}

// Warnings that the scan data is damaged or ends early: the library would
// go on and fill the rest of the picture with grey.
bool IsCorruptData(int msg_code) {
  switch (msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

// Other warnings are logged; damaged data is fatal.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && IsCorruptData(cinfo->err->msg_code)) {
    JpegErrorExit(cinfo);
  }
  if (level <= 0) (*cinfo->err->output_message)(cinfo);
}

struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
};

// Reads the header. False on a library error (message in d->err.message).
bool JpegReadHeader(JpegDecoder* d, const unsigned char* data,
                    unsigned long size) {
  if (setjmp(d->err.jump)) return false;
  jpeg_mem_src(&d->cinfo, data, size);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// Decodes every scanline into `out` (RGBA rows of `stride` bytes).
bool JpegReadPixels(JpegDecoder* d, unsigned char* out, size_t stride) {
  if (setjmp(d->err.jump)) return false;
  d->cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d->cinfo);
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    JSAMPROW row = out + d->cinfo.output_scanline * stride;
    jpeg_read_scanlines(&d->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

// A decompressor whose header has been read and checked; destroyed with it.
struct OpenJpeg {
  std::unique_ptr<JpegDecoder> d = std::make_unique<JpegDecoder>();
  OpenJpeg() {
    d->cinfo.err = jpeg_std_error(&d->err.pub);
    d->err.pub.error_exit = JpegErrorExit;
    d->err.pub.output_message = JpegOutputMessage;
    d->err.pub.emit_message = JpegEmitMessage;
    d->err.message[0] = '\0';
    jpeg_create_decompress(&d->cinfo);
  }
  ~OpenJpeg() { jpeg_destroy_decompress(&d->cinfo); }
  OpenJpeg(const OpenJpeg&) = delete;
  OpenJpeg& operator=(const OpenJpeg&) = delete;
};

// Every 8 x 8 block of every component, as the header lays them out.
int64_t JpegBlocks(const jpeg_decompress_struct& c) {
  int64_t blocks = 0;
  for (int i = 0; i < c.num_components; ++i) {
    blocks += int64_t{c.comp_info[i].width_in_blocks} *
              int64_t{c.comp_info[i].height_in_blocks};
  }
  return blocks;
}

Status BeginJpeg(std::string_view bytes, OpenJpeg& j) {
  JpegDecoder* d = j.d.get();
  if (!JpegReadHeader(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned long>(bytes.size()))) {
    return DecodeError("invalid JPEG image", d->err.message);
  }
  const J_COLOR_SPACE space = d->cinfo.jpeg_color_space;
  if (space == JCS_CMYK || space == JCS_YCCK) {
    return DecodeError("invalid JPEG image",
                       space == JCS_CMYK ? "CMYK colour space not supported"
                                         : "YCCK colour space not supported");
  }
  const int64_t width = d->cinfo.image_width, height = d->cinfo.image_height;
  RETURN_IF_ERROR(CheckPixelBudget(width, height));
  // What follows the header is the scan data (arithmetic coding can pack a
  // block into less than a bit, so it is not held to the floor).
  const int64_t left = static_cast<int64_t>(d->cinfo.src->bytes_in_buffer);
  if (!d->cinfo.arith_code && left * 8 < JpegBlocks(d->cinfo)) {
    return TooShort("JPEG", width, height);
  }
  return OkStatus();
}

Result<Picture> DecodeJpeg(std::string_view bytes) {
  OpenJpeg j;
  JpegDecoder* d = j.d.get();
  RETURN_IF_ERROR(BeginJpeg(bytes, j));
  ASSIGN_OR_RETURN(
      Picture picture,
      Picture::NewUninitialised(d->cinfo.image_width, d->cinfo.image_height));
  if (!JpegReadPixels(d, picture.Bytes().data(), picture.stride())) {
    return DecodeError("invalid JPEG image", d->err.message);
  }
  return picture;
}

}  // namespace

ImageFormat SniffFormat(std::string_view bytes) {
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n";
  static constexpr char kJpeg[] = "\xff\xd8\xff";
  if (bytes.starts_with(std::string_view(kPng, 8))) return ImageFormat::kPng;
  if (bytes.starts_with(std::string_view(kJpeg, 3))) return ImageFormat::kJpeg;
  return ImageFormat::kUnknown;
}

Result<ImageHeader> ReadImageHeader(std::string_view bytes) {
  const ImageFormat format = SniffFormat(bytes);
  if (format == ImageFormat::kPng) {
    png_image img;
    RETURN_IF_ERROR(BeginPng(bytes, &img));
    ImageHeader h{format, img.width, img.height};
    png_image_free(&img);
    return h;
  }
  if (format == ImageFormat::kJpeg) {
    OpenJpeg j;
    RETURN_IF_ERROR(BeginJpeg(bytes, j));
    return ImageHeader{format, j.d->cinfo.image_width, j.d->cinfo.image_height};
  }
  return NotAPicture();
}

Result<Picture> Decode(std::string_view bytes) {
  switch (SniffFormat(bytes)) {
    case ImageFormat::kPng:
      return DecodePng(bytes);
    case ImageFormat::kJpeg:
      return DecodeJpeg(bytes);
    case ImageFormat::kUnknown:
      break;
  }
  return NotAPicture();
}

Result<std::string> EncodePng(const Picture& picture) {
  if (picture.empty()) {
    return Error(Code::kInternalError, "png encode failed", "empty picture");
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(picture.width());
  img.height = static_cast<png_uint_32>(picture.height());
  img.format = PNG_FORMAT_RGBA;
  // Encode into a per-thread buffer of the worst-case size and hand back
  // exactly the bytes written, so a stored tile holds no slack.
  thread_local std::vector<unsigned char> scratch;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  if (scratch.size() < size) scratch.resize(size);
  if (!png_image_write_to_memory(
          &img, scratch.data(), &size, 0, picture.Bytes().data(),
          static_cast<png_int_32>(picture.stride()), nullptr)) {
    Error e(Code::kInternalError, "png encode failed", img.message);
    png_image_free(&img);
    return e;
  }
  png_image_free(&img);
  return std::string(reinterpret_cast<const char*>(scratch.data()), size);
}

}  // namespace vek::space_map::image
