#include "png_image.hpp"

#include <png.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

namespace pantograph::testing_support {

namespace {

// libpng ends a failed step with a longjmp back into the step: the two steps below keep no
// object with a destructor in their frames, and everything they fill lives in the caller.
struct Reading {
  Reading() = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
    if (file != nullptr) std::fclose(file);
  }

  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char error[256] = "";
};

void onError(png_structp png, png_const_charp message) {
  auto* reading = static_cast<Reading*>(png_get_error_ptr(png));
  std::snprintf(reading->error, sizeof reading->error, "%s", message);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Reads the chunks up to the pixel data and sets up the conversion to 8-bit RGBA.
bool readHeader(Reading& reading, unsigned& width, unsigned& height) {
  if (setjmp(png_jmpbuf(reading.png))) return false;
  png_init_io(reading.png, reading.file);
  png_set_crc_action(reading.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);  // a bad CRC in any chunk fails
  png_read_info(reading.png, reading.info);
  png_set_expand(reading.png);
  png_set_strip_16(reading.png);
  png_set_gray_to_rgb(reading.png);
  png_set_add_alpha(reading.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(reading.png);
  png_read_update_info(reading.png, reading.info);
  width = png_get_image_width(reading.png, reading.info);
  height = png_get_image_height(reading.png, reading.info);
  return true;
}

// Reads the pixels and the rest of the file up to IEND.
bool readPixels(Reading& reading, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reading.png))) return false;
  png_read_image(reading.png, rows);
  png_read_end(reading.png, nullptr);
  return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rgba& pixel) {
  return out << "rgba(" << int(pixel.red) << "," << int(pixel.green) << "," << int(pixel.blue) << "," << int(pixel.alpha) << ")";
}

Rgba PngImage::at(unsigned x, unsigned y) const {
  const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::expected<PngImage, std::string> readPng(const std::string& file) {
  Reading reading;
  reading.file = std::fopen(file.c_str(), "rb");
  if (reading.file == nullptr) return std::unexpected("open " + file + ": " + std::strerror(errno));
  reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, onError, onWarning);
  if (reading.png != nullptr) reading.info = png_create_info_struct(reading.png);
  if (reading.info == nullptr) return std::unexpected("libpng could not start");

  PngImage image;
  if (!readHeader(reading, image.width, image.height)) return std::unexpected(std::string(reading.error));
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  std::vector<png_bytep> rows(image.height);
  for (unsigned y = 0; y < image.height; ++y) rows[y] = &image.rgba[std::size_t(y) * image.width * 4];
  if (!readPixels(reading, rows.data())) return std::unexpected(std::string(reading.error));
  if (std::fgetc(reading.file) != EOF) return std::unexpected(std::string("bytes after the end of the image"));
  return image;
}

}  // namespace pantograph::testing_support
