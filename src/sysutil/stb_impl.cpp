// The one compiled copy of stb_image and stb_image_write, so the native, sanitizer and
// Windows builds all run the same decoder and encoder code.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "sysutil/imgcodec_stb.h"
