#include "internal/space_map/logic/image/codec.h"

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "common/core/log.h"

namespace vek::space_map::image {
namespace {

Error DecodeError(std::string_view what, std::string_view detail) {
  return Errorf(Code::kInvalidParameter, "{}: {}", what, detail);
}

// --- PNG -------------------------------------------------------------------

Result<Picture> DecodePng(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    Error e = DecodeError("invalid PNG image", img.message);
    png_image_free(&img);
    return e;
  }
  if (Status s = CheckPixelBudget(img.width, img.height); !s) {
    png_image_free(&img);
    return s.error();
  }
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

// Warnings are logged, except a premature end of the data, which would
// otherwise give a picture whose rest is grey: that one is fatal.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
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

Result<Picture> DecodeJpeg(std::string_view bytes) {
  auto d = std::make_unique<JpegDecoder>();
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = JpegErrorExit;
  d->err.pub.output_message = JpegOutputMessage;
  d->err.pub.emit_message = JpegEmitMessage;
  d->err.message[0] = '\0';
  jpeg_create_decompress(&d->cinfo);
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&d->cinfo};

  if (!JpegReadHeader(d.get(),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned long>(bytes.size()))) {
    return DecodeError("invalid JPEG image", d->err.message);
  }
  const J_COLOR_SPACE space = d->cinfo.jpeg_color_space;
  if (space == JCS_CMYK || space == JCS_YCCK) {
    return DecodeError("invalid JPEG image",
                       space == JCS_CMYK ? "CMYK colour space not supported"
                                         : "YCCK colour space not supported");
  }
  RETURN_IF_ERROR(
      CheckPixelBudget(d->cinfo.image_width, d->cinfo.image_height));
  ASSIGN_OR_RETURN(
      Picture picture,
      Picture::NewUninitialised(d->cinfo.image_width, d->cinfo.image_height));
  if (!JpegReadPixels(d.get(), picture.Bytes().data(), picture.stride())) {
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

Result<Picture> Decode(std::string_view bytes) {
  switch (SniffFormat(bytes)) {
    case ImageFormat::kPng:
      return DecodePng(bytes);
    case ImageFormat::kJpeg:
      return DecodeJpeg(bytes);
    case ImageFormat::kUnknown:
      break;
  }
  return Error(Code::kInvalidParameter,
               "invalid image: not a JPEG or PNG file");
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
