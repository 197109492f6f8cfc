// The demo's scene player (see demo_scene.h): parsing a scene, the built-in scenes, the
// memory commands, the methods through the command buffer and the dumps. A scene file
// is read with the firmware file calls, as a game reads its data; the files it loads
// must lie beside it (no "..", no absolute path).
#include "demo_scene.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 NID_OPEN = 0x718BF5F8;   // cellFsOpen
constexpr u32 NID_CLOSE = 0x2CB51F0D;  // cellFsClose
constexpr u32 NID_READ = 0x4D5FF8E2;   // cellFsRead
constexpr u32 NID_FSTAT = 0xEF3EFA34;  // cellFsFstat
constexpr u32 NID_GCM_GET_CONFIGURATION = 0xE315A0B2;     // cellGcmGetConfiguration
constexpr u32 NID_GCM_MAP_EA_IO_ADDRESS = 0x63441CB4;     // cellGcmMapEaIoAddress
constexpr u32 NID_GCM_IO_OFFSET_TO_ADDRESS = 0x2A6FBA9C;  // cellGcmIoOffsetToAddress
constexpr u32 SYS_MEMORY_ALLOCATE = 348, SYS_MEMORY_PAGE_1M = 0x400;
constexpr u32 O_RDONLY = 0;
// Main memory the scenes reach: IO offsets below 16 MiB; the player maps those from
// 0x100000 (GCM's own IO area holds the first megabyte, the command buffer at its start).
constexpr u32 SCENE_IO_SIZE = 0x1000000, SCENE_IO_FIRST = 0x100000, SCENE_IO_PAGES = SCENE_IO_SIZE >> 20;

// The player works in the files step's transfer buffer (that step has run by now).
constexpr u32 SCENE_PIECE = 0x10000;                  // read piece, and the longest scene text
// The regions follow one another without gaps: the piece fills 0x0 to 0xFFFF, the path 0x10000 to
// 0x10FFF, the call outputs the 4 KiB after that, and the dump line starts at 0x12000. With
// SCENE_TTY_MAX at 0x4000 characters, a dump line ends by 0x16000, so demo_files_buf must be at
// least that long. A larger piece would need the later offsets moved.
constexpr u32 SCENE_BUF = demo_files_buf;             // the piece
constexpr u32 SCENE_PATH = demo_files_buf + 0x10000;  // a guest path text (4 KiB)
constexpr u32 SCENE_OUT = demo_files_buf + 0x11000;   // call outputs
// The record starts 0x100 bytes in so that it stays clear of the descriptor at SCENE_OUT and the
// byte count at SCENE_OUT + 8, which read_file uses for the same file.
constexpr u32 SCENE_STAT = SCENE_OUT + 0x100;         // cellFsFstat's record
constexpr u32 SCENE_LINE = demo_files_buf + 0x12000;  // a dump line
// The console call writes at most this many characters at once; a longer dump line is refused.
constexpr u32 SCENE_TTY_MAX = 16384;
// The most data words one command header carries (its count field has 11 bits).
constexpr u32 SCENE_METHOD_WORDS_MAX = 2047;
constexpr u32 SCENE_MARKER_ROOM = 4104;  // as the frame loop: room the flip marker wants
// The pitch is the width times four bytes: 1280 x 4 = 5120.
constexpr u32 SCENE_WIDTH = 1280, SCENE_HEIGHT = 720, SCENE_PITCH = 5120;
// One picture takes 5120 x 720 = 0x384000 bytes, so each fits in its 0x400000 slot. The depth
// buffer at 0x800000 has the same pitch and ends at 0xB84000, below 0x1000000, where the built-in
// scenes begin their own data. A scene that fills local memory lower than that writes over the
// pictures or the depth.
constexpr u32 SCENE_DISPLAY_OFFSETS[2] = {0, 0x400000};
constexpr u32 SCENE_DEPTH_OFFSET = 0x800000;
constexpr u32 SCENE_SURFACE_FORMAT = 0x148;  // A8R8G8B8, 24-bit depth with stencil, linear
constexpr u32 SCENE_DMA_LOCAL = 0xFEED0000;

// The built-in scene "quad": no vertex program; a clear to (0x20, 0x30, 0x40); texture
// unit 0 a 64x64 B8 checker of 8x8 cells (0xFF where x / 8 + y / 8 is even) in local
// memory; one quad of four vertices (x, y, u, v as floats in attribute 0, r, g, b, a as
// unsigned normalised bytes in attribute 3) covering pixels 320-959 by 180-539, with
// the atlas spanning it once.
constexpr const char k_quad_scene[] = R"(# The demo's default scene: a coloured, textured quad.
# The checker, eight bands of eight rows.
fill local 0x1000000 512 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0 0 0 0 0 0 0 0
fill local 0x1000200 512 0 0 0 0 0 0 0 0 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF
fill local 0x1000400 512 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0 0 0 0 0 0 0 0
fill local 0x1000600 512 0 0 0 0 0 0 0 0 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF
fill local 0x1000800 512 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0 0 0 0 0 0 0 0
fill local 0x1000A00 512 0 0 0 0 0 0 0 0 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF
fill local 0x1000C00 512 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0 0 0 0 0 0 0 0
fill local 0x1000E00 512 0 0 0 0 0 0 0 0 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF
# Attribute 0, big-endian floats: (16.25, 16.25, 0, -0.07375), (16.75, 16.25, 0.1, -0.07375),
# (16.75, 16.75, 0.1, 0.05125), (16.25, 16.75, 0, 0.05125).
fill local 0x1010000 16 0x41 0x82 0 0 0x41 0x82 0 0 0 0 0 0 0xBD 0x97 0x0A 0x3D
fill local 0x1010010 16 0x41 0x86 0 0 0x41 0x82 0 0 0x3D 0xCC 0xCC 0xCD 0xBD 0x97 0x0A 0x3D
fill local 0x1010020 16 0x41 0x86 0 0 0x41 0x86 0 0 0x3D 0xCC 0xCC 0xCD 0x3D 0x51 0xEB 0x85
fill local 0x1010030 16 0x41 0x82 0 0 0x41 0x86 0 0 0 0 0 0 0x3D 0x51 0xEB 0x85
# Attribute 3: red, green, blue, white.
fill local 0x1010040 4 0xFF 0 0 0xFF
fill local 0x1010044 4 0 0xFF 0 0xFF
fill local 0x1010048 4 0 0 0xFF 0xFF
fill local 0x101004C 4 0xFF 0xFF 0xFF 0xFF
# Texture unit 0: offset, format (B8 0xA1, 2-D, one level, local), address modes
# (clamp), control0 (enabled), remap, filter, 64x64, border colour.
m 0x1A00 0x1000000 0x0001A121 0x00030303 0x80000000 0x0000AAE4 0x02022000 0x00400040 0
# Arrays 0 and 3: their offsets, then the formats of arrays 0-3 (1 and 2 unused).
m 0x1680 0x1010000
m 0x168C 0x1010040
m 0x1740 0x1042 0x2 0x2 0x0444
frame
m 0x1D90 0xFF203040
m 0x1D94 0xF3
m 0x1808 8
m 0x1814 0x03000000
m 0x1808 0
)";

// The built-in scene "vpquad": the quad of "quad" (the same rectangle and corner colours)
// through the guest-shader path: a vertex program that passes v[0] (clip-space position),
// v[3] (colour) and v[8] (texture coordinate) to o[0], o[1] and o[7], and a fragment
// program r0 = TEX(unit 0, tc0) x col0 over a 64x64 swizzled A8R8G8B8 checker.
constexpr const char k_vpquad_scene[] = R"(# The demo's "vpquad": the quad of "quad" through its own vertex and fragment programs.
# Texture unit 0: a 64x64 swizzled A8R8G8B8 checker of 8x8 cells, white where x / 8 + y / 8
# is even, else opaque black. Swizzled, each 8x8 cell is 256 consecutive bytes, and cells
# alternate white, black, black, white along the memory.
fill local 0x1000000 16384 0xFF
fill local 0x1000100 512 0xFF 0 0 0
fill local 0x1000500 512 0xFF 0 0 0
fill local 0x1000900 512 0xFF 0 0 0
fill local 0x1000D00 512 0xFF 0 0 0
fill local 0x1001100 512 0xFF 0 0 0
fill local 0x1001500 512 0xFF 0 0 0
fill local 0x1001900 512 0xFF 0 0 0
fill local 0x1001D00 512 0xFF 0 0 0
fill local 0x1002100 512 0xFF 0 0 0
fill local 0x1002500 512 0xFF 0 0 0
fill local 0x1002900 512 0xFF 0 0 0
fill local 0x1002D00 512 0xFF 0 0 0
fill local 0x1003100 512 0xFF 0 0 0
fill local 0x1003500 512 0xFF 0 0 0
fill local 0x1003900 512 0xFF 0 0 0
fill local 0x1003D00 512 0xFF 0 0 0
# Attribute 0, big-endian floats: the clip-space corners (-0.5, 0.5), (0.5, 0.5), (0.5, -0.5),
# (-0.5, -0.5) at z 0, w 1.
fill local 0x1010000 16 0xBF 0 0 0 0x3F 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010010 16 0x3F 0 0 0 0x3F 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010020 16 0x3F 0 0 0 0xBF 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010030 16 0xBF 0 0 0 0xBF 0 0 0 0 0 0 0 0x3F 0x80 0 0
# Attribute 3: red, green, blue, white.
fill local 0x1010040 4 0xFF 0 0 0xFF
fill local 0x1010044 4 0 0xFF 0 0xFF
fill local 0x1010048 4 0 0 0xFF 0xFF
fill local 0x101004C 4 0xFF 0xFF 0xFF 0xFF
# Attribute 8: the texture coordinates (0, 0), (1, 0), (1, 1), (0, 1).
fill local 0x1010050 8 0 0 0 0 0 0 0 0
fill local 0x1010058 8 0x3F 0x80 0 0 0 0 0 0
fill local 0x1010060 8 0x3F 0x80 0 0 0x3F 0x80 0 0
fill local 0x1010068 8 0 0 0 0 0x3F 0x80 0 0
# The fragment program: r0 = TEX(unit 0, tc0); r0 = r0 x col0 (the last instruction).
fill local 0x1020000 32 0x80 0 0x17 0 0xC8 0x01 0x1C 0x9D 0xC8 0 0 0x01 0xC8 0 0 0x01 0x20 0x01 0x02 0 0xC8 0 0x1C 0x9D 0xC8 0x01 0 0x01 0xC8 0 0 0x01
# The vertex program: o[0] = v[0]; o[1] = v[3]; o[7] = v[8] (the last instruction).
m 0x1E9C 0                 # SET_TRANSFORM_PROGRAM_LOAD
m 0x0B80 0x401F8000 0x0040000D 0x8106C043 0x6021FF80 0x401F8000 0x0040030D 0x8106C043 0x6021FF84 0x401F8000 0x0040080D 0x8106C043 0x6021FF9D
m 0x1EA0 0                 # SET_TRANSFORM_PROGRAM_START
m 0x1FF0 0x109             # inputs 0, 3 and 8
m 0x1FF4 0x4001            # outputs: colour 0 and texture coordinate 0
m 0x08E4 0x1020001         # SET_SHADER_PROGRAM: local 0x1020000
m 0x1D60 0x40              # SET_SHADER_CONTROL: full-precision output
# Texture unit 0: offset, format (A8R8G8B8 0x85, swizzled, 2-D, one level, local), address
# modes (clamp), control0 (enabled), remap, filter, 64x64, border colour.
m 0x1A00 0x1000000 0x00018521 0x00030303 0x80000000 0x0000AAE4 0x02022000 0x00400040 0
# Arrays 0, 3 and 8: their offsets, then the formats of arrays 0-8 (the others unused).
m 0x1680 0x1010000
m 0x168C 0x1010040
m 0x16A0 0x1010050
m 0x1740 0x1042 0x2 0x2 0x0444 0x2 0x2 0x2 0x2 0x0822
frame
m 0x1D90 0xFF203040
m 0x1D94 0xF3
m 0x1808 8
m 0x1814 0x03000000
m 0x1808 0
)";

// The built-in scene "grid": 25 corners of a 4x4 grid of quads drawn as one indexed
// triangle list of 96 16-bit indices through the programs and texture of "vpquad", twice a
// frame with the same indices and unchanged data (the renderer's geometry reuse: the second
// draw reuses the first one's vertices, and from the third frame on both come from the
// static copy).
constexpr const char k_grid_scene[] = R"(# The demo's "grid": a 4x4 grid of quads as one indexed triangle list (16-bit indices)
# through the programs of "vpquad", drawn twice a frame with the same indices.
# Texture unit 0: the checker of "vpquad".
fill local 0x1000000 16384 0xFF
fill local 0x1000100 512 0xFF 0 0 0
fill local 0x1000500 512 0xFF 0 0 0
fill local 0x1000900 512 0xFF 0 0 0
fill local 0x1000D00 512 0xFF 0 0 0
fill local 0x1001100 512 0xFF 0 0 0
fill local 0x1001500 512 0xFF 0 0 0
fill local 0x1001900 512 0xFF 0 0 0
fill local 0x1001D00 512 0xFF 0 0 0
fill local 0x1002100 512 0xFF 0 0 0
fill local 0x1002500 512 0xFF 0 0 0
fill local 0x1002900 512 0xFF 0 0 0
fill local 0x1002D00 512 0xFF 0 0 0
fill local 0x1003100 512 0xFF 0 0 0
fill local 0x1003500 512 0xFF 0 0 0
fill local 0x1003900 512 0xFF 0 0 0
fill local 0x1003D00 512 0xFF 0 0 0
# Attribute 0, big-endian floats: the 5x5 corners from (-0.8, 0.8) in steps of 0.4, z 0, w 1.
fill local 0x1010000 16 0xBF 0x4C 0xCC 0xCD 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010010 16 0xBE 0xCC 0xCC 0xCD 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010020 16 0 0 0 0 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010030 16 0x3E 0xCC 0xCC 0xCD 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010040 16 0x3F 0x4C 0xCC 0xCD 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010050 16 0xBF 0x4C 0xCC 0xCD 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010060 16 0xBE 0xCC 0xCC 0xCD 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010070 16 0 0 0 0 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010080 16 0x3E 0xCC 0xCC 0xCD 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010090 16 0x3F 0x4C 0xCC 0xCD 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100A0 16 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100B0 16 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100C0 16 0 0 0 0 0 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100D0 16 0x3E 0xCC 0xCC 0xCD 0 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100E0 16 0x3F 0x4C 0xCC 0xCD 0 0 0 0 0 0 0 0 0x3F 0x80 0 0
fill local 0x10100F0 16 0xBF 0x4C 0xCC 0xCD 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010100 16 0xBE 0xCC 0xCC 0xCD 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010110 16 0 0 0 0 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010120 16 0x3E 0xCC 0xCC 0xCD 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010130 16 0x3F 0x4C 0xCC 0xCD 0xBE 0xCC 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010140 16 0xBF 0x4C 0xCC 0xCD 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010150 16 0xBE 0xCC 0xCC 0xCD 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010160 16 0 0 0 0 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010170 16 0x3E 0xCC 0xCC 0xCD 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
fill local 0x1010180 16 0x3F 0x4C 0xCC 0xCD 0xBF 0x4C 0xCC 0xCD 0 0 0 0 0x3F 0x80 0 0
# Attribute 3: the colour of each corner (red rising along x, green along y).
fill local 0x1010200 4 0 0 0xFF 0xFF
fill local 0x1010204 4 0x3F 0 0xDF 0xFF
fill local 0x1010208 4 0x7E 0 0xBF 0xFF
fill local 0x101020C 4 0xBD 0 0x9F 0xFF
fill local 0x1010210 4 0xFC 0 0x7F 0xFF
fill local 0x1010214 4 0 0x3F 0xFF 0xFF
fill local 0x1010218 4 0x3F 0x3F 0xDF 0xFF
fill local 0x101021C 4 0x7E 0x3F 0xBF 0xFF
fill local 0x1010220 4 0xBD 0x3F 0x9F 0xFF
fill local 0x1010224 4 0xFC 0x3F 0x7F 0xFF
fill local 0x1010228 4 0 0x7E 0xFF 0xFF
fill local 0x101022C 4 0x3F 0x7E 0xDF 0xFF
fill local 0x1010230 4 0x7E 0x7E 0xBF 0xFF
fill local 0x1010234 4 0xBD 0x7E 0x9F 0xFF
fill local 0x1010238 4 0xFC 0x7E 0x7F 0xFF
fill local 0x101023C 4 0 0xBD 0xFF 0xFF
fill local 0x1010240 4 0x3F 0xBD 0xDF 0xFF
fill local 0x1010244 4 0x7E 0xBD 0xBF 0xFF
fill local 0x1010248 4 0xBD 0xBD 0x9F 0xFF
fill local 0x101024C 4 0xFC 0xBD 0x7F 0xFF
fill local 0x1010250 4 0 0xFC 0xFF 0xFF
fill local 0x1010254 4 0x3F 0xFC 0xDF 0xFF
fill local 0x1010258 4 0x7E 0xFC 0xBF 0xFF
fill local 0x101025C 4 0xBD 0xFC 0x9F 0xFF
fill local 0x1010260 4 0xFC 0xFC 0x7F 0xFF
# Attribute 8: the texture coordinates (x / 4, y / 4).
fill local 0x1010300 8 0 0 0 0 0 0 0 0
fill local 0x1010308 8 0x3E 0x80 0 0 0 0 0 0
fill local 0x1010310 8 0x3F 0 0 0 0 0 0 0
fill local 0x1010318 8 0x3F 0x40 0 0 0 0 0 0
fill local 0x1010320 8 0x3F 0x80 0 0 0 0 0 0
fill local 0x1010328 8 0 0 0 0 0x3E 0x80 0 0
fill local 0x1010330 8 0x3E 0x80 0 0 0x3E 0x80 0 0
fill local 0x1010338 8 0x3F 0 0 0 0x3E 0x80 0 0
fill local 0x1010340 8 0x3F 0x40 0 0 0x3E 0x80 0 0
fill local 0x1010348 8 0x3F 0x80 0 0 0x3E 0x80 0 0
fill local 0x1010350 8 0 0 0 0 0x3F 0 0 0
fill local 0x1010358 8 0x3E 0x80 0 0 0x3F 0 0 0
fill local 0x1010360 8 0x3F 0 0 0 0x3F 0 0 0
fill local 0x1010368 8 0x3F 0x40 0 0 0x3F 0 0 0
fill local 0x1010370 8 0x3F 0x80 0 0 0x3F 0 0 0
fill local 0x1010378 8 0 0 0 0 0x3F 0x40 0 0
fill local 0x1010380 8 0x3E 0x80 0 0 0x3F 0x40 0 0
fill local 0x1010388 8 0x3F 0 0 0 0x3F 0x40 0 0
fill local 0x1010390 8 0x3F 0x40 0 0 0x3F 0x40 0 0
fill local 0x1010398 8 0x3F 0x80 0 0 0x3F 0x40 0 0
fill local 0x10103A0 8 0 0 0 0 0x3F 0x80 0 0
fill local 0x10103A8 8 0x3E 0x80 0 0 0x3F 0x80 0 0
fill local 0x10103B0 8 0x3F 0 0 0 0x3F 0x80 0 0
fill local 0x10103B8 8 0x3F 0x40 0 0 0x3F 0x80 0 0
fill local 0x10103C0 8 0x3F 0x80 0 0 0x3F 0x80 0 0
# The indices: per quad (v, v + 1, v + 6, v, v + 6, v + 5), v = 5 x row + column.
fill local 0x1030000 32 0 0 0 0x1 0 0x6 0 0 0 0x6 0 0x5 0 0x1 0 0x2 0 0x7 0 0x1 0 0x7 0 0x6 0 0x2 0 0x3 0 0x8 0 0x2
fill local 0x1030020 32 0 0x8 0 0x7 0 0x3 0 0x4 0 0x9 0 0x3 0 0x9 0 0x8 0 0x5 0 0x6 0 0xB 0 0x5 0 0xB 0 0xA 0 0x6 0 0x7
fill local 0x1030040 32 0 0xC 0 0x6 0 0xC 0 0xB 0 0x7 0 0x8 0 0xD 0 0x7 0 0xD 0 0xC 0 0x8 0 0x9 0 0xE 0 0x8 0 0xE 0 0xD
fill local 0x1030060 32 0 0xA 0 0xB 0 0x10 0 0xA 0 0x10 0 0xF 0 0xB 0 0xC 0 0x11 0 0xB 0 0x11 0 0x10 0 0xC 0 0xD 0 0x12 0 0xC
fill local 0x1030080 32 0 0x12 0 0x11 0 0xD 0 0xE 0 0x13 0 0xD 0 0x13 0 0x12 0 0xF 0 0x10 0 0x15 0 0xF 0 0x15 0 0x14 0 0x10 0 0x11
fill local 0x10300A0 32 0 0x16 0 0x10 0 0x16 0 0x15 0 0x11 0 0x12 0 0x17 0 0x11 0 0x17 0 0x16 0 0x12 0 0x13 0 0x18 0 0x12 0 0x18 0 0x17
# The fragment program of "vpquad": r0 = TEX(unit 0, tc0) x col0.
fill local 0x1020000 32 0x80 0 0x17 0 0xC8 0x01 0x1C 0x9D 0xC8 0 0 0x01 0xC8 0 0 0x01 0x20 0x01 0x02 0 0xC8 0 0x1C 0x9D 0xC8 0x01 0 0x01 0xC8 0 0 0x01
# The vertex program: o[0] = v[0]; o[1] = v[3]; o[7] = v[8] (the last instruction).
m 0x1E9C 0                 # SET_TRANSFORM_PROGRAM_LOAD
m 0x0B80 0x401F8000 0x0040000D 0x8106C043 0x6021FF80 0x401F8000 0x0040030D 0x8106C043 0x6021FF84 0x401F8000 0x0040080D 0x8106C043 0x6021FF9D
m 0x1EA0 0                 # SET_TRANSFORM_PROGRAM_START
m 0x1FF0 0x109             # inputs 0, 3 and 8
m 0x1FF4 0x4001            # outputs: colour 0 and texture coordinate 0
m 0x08E4 0x1020001         # SET_SHADER_PROGRAM: local 0x1020000
m 0x1D60 0x40              # SET_SHADER_CONTROL: full-precision output
# Texture unit 0: offset, format (A8R8G8B8 0x85, swizzled, 2-D, one level, local), address
# modes (clamp), control0 (enabled), remap, filter, 64x64, border colour.
m 0x1A00 0x1000000 0x00018521 0x00030303 0x80000000 0x0000AAE4 0x02022000 0x00400040 0
# Arrays 0, 3 and 8: their offsets, then the formats of arrays 0-8 (the others unused).
m 0x1680 0x1010000
m 0x168C 0x1010200
m 0x16A0 0x1010300
m 0x1740 0x1042 0x2 0x2 0x0444 0x2 0x2 0x2 0x2 0x0822
# The index array: local 0x1030000, 16-bit indices.
m 0x181C 0x1030000
m 0x1820 0x10
frame
m 0x1D90 0xFF203040
m 0x1D94 0xF3
# Two draws of the same 96 indices: DRAW_INDEX_ARRAY (count - 1) << 24 | first.
m 0x1808 5
m 0x1824 0x5F000000
m 0x1808 0
m 0x1808 5
m 0x1824 0x5F000000
m 0x1808 0
)";

// Both pointers refer to constant text with static lifetime, so nothing is copied or freed.
struct builtin_scene {
  const char* name;
  const char* text;
};
// demo_scene_open looks the name up here before it considers a path. The names are also spelled
// out in its "unknown scene" message, so a new scene needs an entry in both places.
constexpr builtin_scene k_builtin_scenes[] = {{"quad", k_quad_scene}, {"vpquad", k_vpquad_scene}, {"grid", k_grid_scene}};

// Calls a firmware function by its id the way guest code would: arguments in registers 3 to 6,
// result back in register 3, cut to 32 bits. Arguments left out are passed as 0. The registers are
// not restored, so callers must not expect their old contents afterwards.
u32 fs(ppu_context* ctx, u32 nid, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) {
  ctx->gpr[3] = a;
  ctx->gpr[4] = b;
  ctx->gpr[5] = c;
  ctx->gpr[6] = d;
  ppu_hle_call(nid, ctx);
  return static_cast<u32>(ctx->gpr[3]);
}

// Copies the path into guest memory with a closing zero and returns its guest address. At most
// 4,095 characters are kept, so text and zero together fill the 4 KiB region exactly. There is one
// such buffer, so the next call overwrites the path.
u32 put_path(const std::string& path) {
  const std::size_t n = path.size() < 0xFFF ? path.size() : 0xFFF;
  for (std::size_t i = 0; i < n; i++) vm_write8(SCENE_PATH + static_cast<u32>(i), static_cast<u8>(path[i]));
  vm_write8(SCENE_PATH + static_cast<u32>(n), 0);
  return SCENE_PATH;
}

// Reads the whole file in pieces, handing each to take(bytes, count, at); the error
// (0: read), the file's size in *size. A file above max bytes is not read (size given).
template <class Take>
u32 read_file(ppu_context* ctx, const std::string& path, u64 max, u64* size, Take take) {
  // The descriptor comes back in guest memory at SCENE_OUT, not in the return value. When the open
  // fails there is nothing to close and *size is left as the caller set it, which is why callers
  // start it at 0.
  u32 r = fs(ctx, NID_OPEN, put_path(path), O_RDONLY, SCENE_OUT);
  if (r != 0) return r;
  // Guest memory is big-endian, so the descriptor is converted before it goes back into a register
  // as a plain number.
  const u32 fd = be_load32(vm_base + SCENE_OUT);
  r = fs(ctx, NID_FSTAT, fd, SCENE_STAT);
  *size = be_load64(vm_base + SCENE_STAT + 36);
  u64 total = 0;
  // A failed stat or a file larger than max skips the loop altogether. In the second case the
  // result is still 0, so a caller has to compare *size with its own max to learn that nothing was
  // read. For a file of 0x18000 bytes within max, full reads give take 0x10000 bytes at 0 and then
  // 0x8000 bytes at 0x10000.
  while (r == 0 && *size <= max && total < *size) {
    r = fs(ctx, NID_READ, fd, SCENE_BUF, SCENE_PIECE, SCENE_OUT + 8);
    const u64 n = be_load64(vm_base + SCENE_OUT + 8);
    // A read of zero bytes before the expected end means the file has become shorter. Without this
    // test total would stop growing and the loop would never finish.
    if (r != 0 || n == 0) break;
    // The pointer leads straight into the guest transfer buffer, and the next read replaces its
    // contents, so take must copy what it wants to keep.
    take(vm_base + SCENE_BUF, n, total);
    total += n;
  }
  // The close runs for every file that was opened, also after a stat or read error. Its own result
  // is dropped so that r still holds the earlier error.
  fs(ctx, NID_CLOSE, fd);
  if (r == 0 && *size <= max && total != *size) *size = total;  // the file changed while read
  return r;
}

// Decimal or 0x-hex; a number ending in "f" is a float and gives its bits.
bool parse_number(const std::string& t, u32* out) {
  // The form is picked in a fixed order: hex, float, decimal. *out is written only on success.
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Hex has to be tried before the float suffix, because a hex number may end in the digit f:
  // "0x1f" is 31, not a float. A bare "0x" is too short for this branch and fails later as a
  // decimal.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    const unsigned long long v = std::strtoull(t.c_str() + 2, &end, 16);
    // The end pointer must reach the last character, so "0x12g" is refused instead of being read
    // as 0x12. The comparison with 0xFFFFFFFF catches values that fit 64 bits but not a data word.
    if (end != t.c_str() + t.size() || t.size() == 2 || errno != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(v);
    return true;
  }
  // The suffix is cut off first, since strtof would stop at it and the end check would fail.
  // "1.5f" becomes the text "1.5" and gives 0x3FC00000. The same text without the suffix is not a
  // number here, because the decimal form takes digits only.
  if (t.back() == 'f') {
    const std::string body = t.substr(0, t.size() - 1);
    if (body.empty()) return false;
    const float f = std::strtof(body.c_str(), &end);
    if (end != body.c_str() + body.size() || errno != 0) return false;
    // The bits are copied rather than converted: a cast to u32 would turn 1.5 into 1.
    std::memcpy(out, &f, 4);
    return true;
  }
  // strtoull accepts leading blanks and a sign, and turns "-1" into a huge value. Allowing only
  // digits keeps those out, so negative integers are refused.
  for (char c : t)
    if (c < '0' || c > '9') return false;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<u32>(v);
  return true;
}

bool parse_location(const std::string& t, bool* local) {
  if (t == "local" || t == "main") {
    *local = t == "local";
    return true;
  }
  return false;
}

// One line's command into the scene; false with the reason in *why.
bool parse_line(const std::vector<std::string>& w, demo_scene* scene, bool* in_frame, std::string* why) {
  // w must hold at least one word; parse drops blank lines before it calls this.
  const std::string& op = w[0];
  demo_scene_command c{};
  // Reads word i as a number. A missing word and a malformed one are treated alike, and both leave
  // a reason in *why, so the commands below can tell this failure from a wrong word count.
  auto number = [&](std::size_t i, u32* v, const char* what) {
    if (i >= w.size() || !parse_number(w[i], v)) {
      *why = std::string("bad or missing ") + what;
      return false;
    }
    return true;
  };
  // Stores the answer straight into the command being built, so a line that passes has c.local
  // set.
  auto location = [&](std::size_t i) {
    if (i >= w.size() || !parse_location(w[i], &c.local)) {
      *why = "the location is local or main";
      return false;
    }
    return true;
  };
  if (op == "frames") {
    // The word count is tested first. If it is wrong, neither lambda has run and *why is still
    // empty, so the general usage text is filled in; if a number was bad, its more exact reason is
    // kept. load, fill and dump follow the same pattern.
    if (w.size() != 2 || !number(1, &scene->frames, "frame count")) {
      if (why->empty()) *why = "frames takes one count";
      return false;
    }
    // The count goes directly into the scene and no command is queued, so the line may stand
    // before or after "frame", and the last such line wins.
    return true;
  }
  // This line divides the scene: commands before it go to once, those after it to every. Nothing
  // sets *in_frame back to false, so there is a single switch and a second "frame" is an error.
  if (op == "frame") {
    if (w.size() != 1 || *in_frame) {
      *why = w.size() != 1 ? "frame takes nothing" : "a second frame line";
      return false;
    }
    *in_frame = true;
    return true;
  }
  if (op == "load") {
    if (w.size() != 4 || !location(1) || !number(2, &c.offset, "offset")) {
      if (why->empty()) *why = "load takes a location, an offset and a file";
      return false;
    }
    c.kind = demo_scene_command::LOAD;
    c.name = w[3];
    // The name is later appended to the scene's folder. A leading slash, a backslash or two dots
    // anywhere are refused, so even "a..b" fails, while a name in a subfolder such as "tex/a.bin"
    // passes. Words are split at blanks, so a file name cannot contain one.
    if (c.name[0] == '/' || c.name.find("..") != std::string::npos || c.name.find('\\') != std::string::npos) {
      *why = "a loaded file lies beside the scene";
      return false;
    }
  } else if (op == "fill") {
    // Five words are the least, which guarantees at least one pattern byte. run_command takes an
    // index modulo the number of bytes, and an empty pattern would make that a division by zero.
    if (w.size() < 5 || !location(1) || !number(2, &c.offset, "offset") || !number(3, &c.length, "length")) {
      if (why->empty()) *why = "fill takes a location, an offset, a length and bytes";
      return false;
    }
    c.kind = demo_scene_command::FILL;
    for (std::size_t i = 4; i < w.size(); i++) {
      u32 b = 0;
      if (!number(i, &b, "byte")) return false;
      if (b > 0xFF) {
        *why = "a byte above 0xFF";
        return false;
      }
      c.bytes.push_back(static_cast<u8>(b));
    }
  } else if (op == "m") {
    u32 method = 0;
    if (!number(1, &method, "method")) return false;
    // The limits match the header's bit fields: the method stays below bit 16 and the count starts
    // at bit 18. The test for fewer than three words comes before the subtraction, which is
    // unsigned and would otherwise wrap for a short line.
    if (method > 0xFFFC || (method & 3) != 0 || w.size() < 3 || w.size() - 2 > SCENE_METHOD_WORDS_MAX) {
      *why = "m takes a method (a multiple of 4 below 0x10000) and 1 to 2047 data words";
      return false;
    }
    c.kind = demo_scene_command::METHODS;
    // The first word is the command header, with the number of data words above the method. "m
    // 0x1D90 0xFF203040" has one data word and gives 1 << 18 | 0x1D90 = 0x41D90; the twelve
    // program words at 0x0B80 give 0x300B80. The data words follow in the order written.
    c.words.push_back(static_cast<u32>(w.size() - 2) << 18 | method);
    for (std::size_t i = 2; i < w.size(); i++) {
      u32 d = 0;
      if (!number(i, &d, "data word")) return false;
      c.words.push_back(d);
    }
  } else if (op == "dump") {
    // Only the form is checked here. Whether the range lies in memory and the line is short enough
    // is decided in demo_scene_dumps.
    if (w.size() != 5 || !location(1) || !number(2, &c.offset, "offset") || !number(3, &c.length, "length")) {
      if (why->empty()) *why = "dump takes a location, an offset, a length and a name";
      return false;
    }
    c.kind = demo_scene_command::DUMP;
    c.name = w[4];
  } else {
    *why = "no command \"" + op + "\"";
    return false;
  }
  (*in_frame ? scene->every : scene->once).push_back(std::move(c));
  return true;
}

// Turns the text into commands line by line and stops at the first bad line, which it reports by
// number. The commands before that line stay in the scene, so the scene is not to be run after a
// false result. A text without commands is accepted.
bool parse(ppu_context* ctx, const std::string& text, demo_scene* scene) {
  std::istringstream in(text);
  std::string line;
  bool in_frame = false;
  // Blank and comment lines count too, so the number in a message is the one an editor shows.
  for (u32 n = 1; std::getline(in, line); n++) {
    const std::size_t hash = line.find('#');
    // A comment may follow a command on the same line; everything from the first # on is cut
    // before the words are split.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;
    std::string why;
    const std::size_t before = scene->once.size() + scene->every.size();
    if (!parse_line(w, scene, &in_frame, &why)) {
      demo_print(ctx, "frames", "scene %s line %u: %s", scene->name.c_str(), n, why.c_str());
      return false;
    }
    // Only a line that added a command gets its number stored. "frames" and "frame" add none:
    // without the comparison, "frames" would overwrite the number of the command before it, and
    // "frame" would call back() on the still empty every list. A line that adds a command does not
    // change in_frame, so the same list is chosen here as in parse_line.
    if (scene->once.size() + scene->every.size() > before) (in_frame ? scene->every : scene->once).back().line = n;
  }
  return true;
}

// RSX memory as the scene commands see it: local memory by its offset, or main memory
// by IO offset (the first 16 MiB, 1 MiB pages, each found through GCM).
struct scene_memory {
  u32 size;
  u32 base[SCENE_IO_PAGES];  // local: base[0] only
  bool local;
  // Gives the guest address of one byte and checks nothing, so the offset must come from a range
  // that scene_memory_at accepted. In main memory, offset 0x123456 is page 1 plus 0x23456.
  // Neighbouring pages may have unrelated addresses, so users call this for each byte and do not
  // step a pointer across a range.
  u32 at(u32 offset) const { return local ? base[0] + offset : base[offset >> 20] + (offset & 0xFFFFF); }
};

// Maps main memory at IO offsets 0x100000-0xFFFFFF for the scenes, once: GCM's own IO
// area holds the first megabyte.
bool map_scene_io(ppu_context* ctx) {
  // Success is remembered for the rest of the run, so opening a second scene does not map the same
  // IO offsets again.
  static bool mapped = false;
  if (mapped) return true;
  // This is 0xF00000 bytes, 15 pages of 1 MiB, a whole number of the pages requested from the
  // allocation call.
  const u32 bytes = SCENE_IO_SIZE - SCENE_IO_FIRST;
  const u32 r = static_cast<u32>(demo_syscall(ctx, SYS_MEMORY_ALLOCATE, {bytes, SYS_MEMORY_PAGE_1M, SCENE_OUT}));
  if (r != 0) return false;
  // The call returns the address of the new memory through SCENE_OUT, so it has to be read before
  // another call reuses that place.
  const u32 ea = vm_read32(SCENE_OUT);
  mapped = demo_firmware(ctx, NID_GCM_MAP_EA_IO_ADDRESS, {ea, SCENE_IO_FIRST, bytes}) == 0;
  return mapped;
}

// The memory of length bytes at RSX offset in the location; false outside it.
bool scene_memory_at(ppu_context* ctx, bool local, u32 offset, u64 length, scene_memory* m) {
  *m = scene_memory{};
  m->local = local;
  if (local) {
    // GCM writes its configuration record into the demo's scratch memory. The local memory's
    // address is its first word and the local size is the word at offset 8.
    const u32 config = demo_scratch + DEMO_GCM_CONFIG;
    if (demo_firmware(ctx, NID_GCM_GET_CONFIGURATION, {config}) != 0) return false;
    m->base[0] = vm_read32(config);
    m->size = vm_read32(config + 8);
  } else {
    m->size = SCENE_IO_SIZE;
    // All 16 pages are looked up whatever the range is, and each answer is copied out of SCENE_OUT
    // before the next call replaces it. If one page has no address, the lookup fails even for a
    // range that does not touch it.
    for (u32 p = 0; p < SCENE_IO_PAGES; p++) {
      if (demo_firmware(ctx, NID_GCM_IO_OFFSET_TO_ADDRESS, {p << 20, SCENE_OUT}) != 0) return false;
      m->base[p] = vm_read32(SCENE_OUT);
    }
  }
  // Testing offset against the size first keeps the subtraction from wrapping. With 0x1000000
  // bytes of main memory, offset 0xFFFFF0 leaves 16 bytes: length 16 passes and 17 fails. A length
  // of 0 is accepted right up to the end.
  return m->base[0] != 0 && offset <= m->size && length <= m->size - offset;
}

// Shared by run_command and demo_scene_dumps for every failed lookup. It is therefore also printed
// when a GCM call inside scene_memory_at failed, not just for a range that is too long.
void outside(ppu_context* ctx, const demo_scene& scene, const demo_scene_command& c) {
  demo_print(ctx, "frames", "scene %s line %u: 0x%X + %u lies outside %s memory", scene.name.c_str(), c.line, c.offset,
             c.length, c.local ? "local" : "main");
}

// Keeps the slash so that a file name can be appended directly: "/a/b/scene.txt" gives "/a/b/". A
// name without a slash, such as that of a built-in scene, gives an empty folder.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Carries out one command. Leaving the switch with break means the memory lookup failed and leads
// to the shared message at the end; the other outcomes return from inside their case.
bool run_command(ppu_context* ctx, const demo_scene& scene, const demo_scene_command& c) {
  scene_memory m{};
  switch (c.kind) {
    case demo_scene_command::METHODS:
      // The words already begin with the header built in parse_line, so they go into the command
      // buffer unchanged.
      demo_gcm_write(ctx, c.words.data(), static_cast<u32>(c.words.size()), SCENE_MARKER_ROOM);
      return true;
    case demo_scene_command::FILL:
      if (!scene_memory_at(ctx, c.local, c.offset, c.length, &m)) break;
      // The pattern starts again whenever it runs out. In "quad", 16 bytes over a length of 512
      // repeat 32 times, which is eight rows of 64 texels. A length of 0 writes nothing.
      for (u32 i = 0; i < c.length; i++) vm_write8(m.at(c.offset + i), c.bytes[i % c.bytes.size()]);
      return true;
    case demo_scene_command::LOAD: {
      // The file's length is not known yet, so only the offset is checked, with length 0. The
      // space left behind it then becomes the limit for read_file.
      if (!scene_memory_at(ctx, c.local, c.offset, 0, &m)) break;
      const u64 room = m.size - c.offset;
      u64 size = 0;
      const std::string path = folder_of(scene.name) + c.name;
      // The position of each piece in the file is added to the command's offset, so the pieces
      // land one after another. m holds its own copy of the page addresses, which matters because
      // read_file writes its outputs to SCENE_OUT, where the lookup received them.
      const u32 r = read_file(ctx, path, room, &size, [&m, &c](const u8* bytes, u64 n, u64 at) {
        for (u64 i = 0; i < n; i++) vm_write8(m.at(c.offset + static_cast<u32>(at + i)), bytes[i]);
      });
      if (r != 0) {
        demo_print(ctx, "frames", "scene %s line %u: %s: error 0x%08X", scene.name.c_str(), c.line, path.c_str(), r);
        return false;
      }
      // A file that is too large is not an error for read_file, which returns 0 without reading
      // it. Without this test the command would appear to succeed with nothing loaded.
      if (size > room) {
        demo_print(ctx, "frames", "scene %s line %u: %s: %llu bytes do not fit at 0x%X", scene.name.c_str(), c.line,
                   path.c_str(), static_cast<unsigned long long>(size), c.offset);
        return false;
      }
      return true;
    }
    // Running a dump does nothing, wherever it stands in the scene; demo_scene_dumps goes through
    // the lists again and prints it.
    case demo_scene_command::DUMP:
      return true;  // after the last frame
  }
  outside(ctx, scene, c);
  return false;
}

}  // namespace

// These two names have no scene text, and demo_scene_open would reject them as unknown even though
// its message lists them. A caller has to ask here first.
bool demo_scene_is_loop_scene(const std::string& name) { return name == "clear" || name == "scanout"; }

// Resets *out, then fills it from a built-in text or a guest file. The IO mapping comes first and
// is required for each scene, including those that use local memory only. On false a message has
// been printed and *out may be partly filled.
bool demo_scene_open(ppu_context* ctx, const std::string& name, demo_scene* out) {
  *out = demo_scene{};
  out->name = name;
  if (!map_scene_io(ctx)) {
    demo_print(ctx, "frames", "scene %s: main memory for IO offsets 0x%X-0x%X could not be mapped", name.c_str(),
               SCENE_IO_FIRST, SCENE_IO_SIZE - 1);
    return false;
  }
  for (const builtin_scene& b : k_builtin_scenes)
    if (name == b.name) return parse(ctx, b.text, out);
  // Anything that is not a built-in name must be an absolute guest path, which also gives load
  // commands a folder to start from.
  if (name.empty() || name[0] != '/') {
    demo_print(ctx, "frames", "unknown scene \"%s\" (clear, scanout, quad, vpquad, grid or a guest path)", name.c_str());
    return false;
  }
  std::string text;
  u64 size = 0;
  // The text is appended because even a file within the limit may arrive in several short reads.
  const u32 r = read_file(ctx, name, SCENE_PIECE, &size,
                          [&text](const u8* bytes, u64 n, u64) { text.append(reinterpret_cast<const char*>(bytes), n); });
  if (r != 0) {
    demo_print(ctx, "frames", "scene %s: error 0x%08X", name.c_str(), r);
    return false;
  }
  // An oversized file leaves text empty, and an empty text parses without error, so this has to be
  // caught before parse turns it into a scene that does nothing.
  if (size > SCENE_PIECE) {
    demo_print(ctx, "frames", "scene %s: %llu bytes, more than a scene may have (%u)", name.c_str(),
               static_cast<unsigned long long>(size), SCENE_PIECE);
    return false;
  }
  return parse(ctx, text, out);
}

// Sends the render target setup as five groups, each a header with its word count followed by that
// many words. Only the lowest bit of id counts, so 0 and 2 both draw to offset 0 and 1 and 3 to
// 0x400000. Width and height go in the upper halves with 0 below: 1280 << 16 is 0x05000000. It
// must come before the draws meant for that picture.
void demo_scene_surface(ppu_context* ctx, u32 id) {
  const u32 words[] = {2u << 18 | 0x0194, SCENE_DMA_LOCAL, SCENE_DMA_LOCAL,
                       6u << 18 | 0x0200, SCENE_WIDTH << 16, SCENE_HEIGHT << 16, SCENE_SURFACE_FORMAT, SCENE_PITCH,
                       SCENE_DISPLAY_OFFSETS[id & 1], SCENE_DEPTH_OFFSET,
                       1u << 18 | 0x0220, 1,
                       1u << 18 | 0x022C, SCENE_PITCH,
                       2u << 18 | 0x0A00, SCENE_WIDTH << 16, SCENE_HEIGHT << 16};
  // The length is counted in words, headers included: 3 + 7 + 2 + 2 + 3 = 17. A header whose count
  // does not match its group would make the following words be read as something else.
  demo_gcm_write(ctx, words, sizeof words / 4, SCENE_MARKER_ROOM);
}

// Runs one list in order and stops at the first failure, which has already been reported. What
// earlier commands wrote or sent stays in effect. The scene itself is passed along for its name in
// messages and its folder.
bool demo_scene_run(ppu_context* ctx, const demo_scene& scene, const std::vector<demo_scene_command>& part) {
  for (const demo_scene_command& c : part)
    if (!run_command(ctx, scene, c)) return false;
  return true;
}

// Prints the dumps of both lists once each, so a dump after "frame" is not repeated per frame and
// shows memory as it is at the time of this call. A dump that fails makes the result false, but
// the remaining ones are still printed.
bool demo_scene_dumps(ppu_context* ctx, const demo_scene& scene) {
  bool ok = true;
  for (const std::vector<demo_scene_command>* part : {&scene.once, &scene.every}) {
    for (const demo_scene_command& c : *part) {
      if (c.kind != demo_scene_command::DUMP) continue;
      const std::string head = "[scene] dump " + c.name + " ";
      // Two hex digits per byte plus the line end. The 64-bit factor keeps a large length from
      // wrapping to a small number and slipping past the limit. With the name "fb" the head has 16
      // characters, so 8,183 bytes give 16,383 and pass, while 8,184 give 16,385 and are refused.
      const u64 chars = head.size() + 2ull * c.length + 1;
      scene_memory m{};
      if (!scene_memory_at(ctx, c.local, c.offset, c.length, &m)) {
        outside(ctx, scene, c);
        ok = false;
        continue;
      }
      // This must come before the first write, since the limit also bounds how far the line
      // reaches into the transfer buffer.
      if (chars > SCENE_TTY_MAX) {
        demo_print(ctx, "frames", "scene %s line %u: dump %s refused: %llu characters, more than one console write (%u)",
                   scene.name.c_str(), c.line, c.name.c_str(), static_cast<unsigned long long>(chars), SCENE_TTY_MAX);
        ok = false;
        continue;
      }
      static constexpr char k_hex[] = "0123456789abcdef";
      u32 at = SCENE_LINE;
      for (char ch : head) vm_write8(at++, static_cast<u8>(ch));
      for (u32 i = 0; i < c.length; i++) {
        const u8 b = vm_read8(m.at(c.offset + i));
        // The high half of the byte comes first, so 0x3A is printed as "3a" and the text follows
        // memory order.
        vm_write8(at++, static_cast<u8>(k_hex[b >> 4]));
        vm_write8(at++, static_cast<u8>(k_hex[b & 15]));
      }
      vm_write8(at++, '\n');
      // The line goes out through the system call itself, with the call number in register 11 and
      // the arguments from register 3 on. The length is the distance at has moved, which equals
      // chars. SCENE_OUT receives the count of characters written.
      ctx->gpr[3] = 0;  // channel
      ctx->gpr[4] = SCENE_LINE;
      ctx->gpr[5] = at - SCENE_LINE;
      ctx->gpr[6] = SCENE_OUT;
      ctx->gpr[11] = DEMO_SYSCALL_TTY_WRITE;
      lv2_syscall(ctx);
    }
  }
  return ok;
}
