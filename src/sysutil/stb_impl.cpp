// The one compiled copy of stb_image, stb_image_write and stb_truetype, so the native,
// sanitizer and Windows builds all run the same decoder, encoder and font code.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "sysutil/imgcodec_stb.h"
#define STB_TRUETYPE_IMPLEMENTATION
#include "sysutil/font_stb.h"
