// The parts of stb_image and stb_image_write the image libraries call. The headers
// come from the system's stb folder (a SYSTEM include directory of this library); the
// implementation is compiled once, in stb_impl.cpp, with the same settings below.
#pragma once

// Memory only (the libraries read files themselves), and only the three formats the
// decoders serve: data of any other kind is refused, not parsed by a decoder nobody asked for.
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_WRITE_NO_STDIO

#include <stb_image.h>
#include <stb_image_write.h>

// Defined by stb_image_write's implementation but not declared in its header.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);
