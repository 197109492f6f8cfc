// Video-out and audio-out configuration, and the video export, upload and
// post-processing libraries: the game-facing model of one HDMI display (480p, 576p,
// 720p, 1080p) with two-channel LPCM audio at 48 kHz. What the game configures is
// recorded and handed back; none of it drives the host renderer or audio output.
#pragma once
#include "guest_program.h"

// ---- Result codes ---------------------------------------------------------------------
inline constexpr u32 VIDEOOUT_ERROR_NO_ADDRESS = 0x8002B103;
inline constexpr u32 VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT = 0x8002B106;
inline constexpr u32 VIDEOOUT_ERROR_GAMMA_RANGE = 0x8002B223;
inline constexpr u32 AVCONF_ERROR_NO_ADDRESS = 0x80010002;  // audio out and GetGamma
inline constexpr u32 VIDEOEXPORT_ERROR_NOT_INITIALIZED = 0x80610501;
inline constexpr u32 VIDEOEXPORT_ERROR_ALREADY_INITIALIZED = 0x80610502;
inline constexpr u32 VIDEOEXPORT_ERROR_NO_ADDRESS = 0x80610503;
inline constexpr u32 VIDEOEXPORT_ERROR_NOT_SUPPORTED = 0x80610505;
inline constexpr u32 VIDEOUPLOAD_ERROR_NOT_INITIALIZED = 0x8002C101;
inline constexpr u32 VIDEOUPLOAD_ERROR_ALREADY_INITIALIZED = 0x8002C102;
inline constexpr u32 VIDEOUPLOAD_ERROR_NO_ADDRESS = 0x8002C103;
inline constexpr u32 VIDEOUPLOAD_ERROR_NOT_SUPPORTED = 0x8002C104;
inline constexpr u32 VPOST_ERROR_ARG = 0x80610003;
inline constexpr u32 VPOST_ERROR_NO_HANDLE = 0x80610004;
inline constexpr u32 VPOST_ERROR_BAD_HANDLE = 0x80610005;

// ---- Video-out state -------------------------------------------------------------------
struct videoout_resolution {
  u16 width;
  u16 height;
  u32 pitch;
};
// Indexed by resolution id 1..13; any other id reads as 1280 x 720, pitch 5120.
const videoout_resolution& videoout_resolution_of(u32 id);

struct videoout_state {
  u32 resolution_id;
  u32 format;
  u32 aspect;
  u32 pitch;
  float gamma;                   // single precision, 0.8 to 1.2
  float display_gamma_override;  // PS3_DISPLAY_GAMMA, -1.0 until first read
};
extern videoout_state g_videoout;

// ---- Firmware handlers (main registry) ---------------------------------------------------
i32 cellVideoOutGetState(u32 video_out, u32 device_index, u32 state_addr);
i32 cellVideoOutGetResolution(u32 resolution_id, u32 addr);
i32 cellVideoOutConfigure(u32 video_out, u32 config_addr);
i32 cellVideoOutGetConfiguration(u32 video_out, u32 config_addr);
i32 cellVideoOutGetDeviceInfo(u32 video_out, u32 device_index, u32 info_addr);
i32 cellVideoOutGetNumberOfDevice(u32 video_out);
i32 cellVideoOutGetResolutionAvailability(u32 video_out, u32 resolution_id, u32 aspect, u32 option);
i32 cellVideoOutGetGamma(u32 video_out, u32 addr);
// The main-registry form of SetGamma: the gamma is its second floating-point argument
// (f2). The override below shadows it, so it does not run once start-up has registered.
i32 cellVideoOutSetGamma_main(float first, float gamma);
// Override handler: the gamma in f1; r3 = 0, or 0x8002B223 when it lies outside
// 0.8..1.2 in single precision (the gamma then stays).
void cellVideoOutSetGamma(ppu_context* ctx);
// Appends the override row {"cellVideoOutSetGamma", cellVideoOutSetGamma}; runs among
// the core overrides at start-up.
void cellAvconf_register_gamma_override();
// Hooks registered under their names: no caller in the runtime.
u32 cellVideoOut_set_resolution(u32 resolution_id);  // stores the id and its pitch; the pitch
// The registry row of cellAvconfExt_display_gamma: the value in f1 of the calling
// context (a float result), its single-precision bits in r3.
u64 cellAvconfExt_display_gamma_row(u64, u64, u64, u64, u64, u64, u64, u64);
float cellAvconfExt_display_gamma();                  // PS3_DISPLAY_GAMMA above 0, else the gamma

i32 cellAudioOutGetSoundAvailability(u32 audio_out, u32 type, u32 rates, u32 option);
i32 cellAudioOutGetSoundAvailability2(u32 audio_out, u32 type, u32 rates, u32 channels, u32 option);
i32 cellAudioOutGetState(u32 audio_out, u32 device_index, u32 state_addr);
i32 cellAudioOutConfigure(u32 audio_out, u32 config_addr);
i32 cellAudioOutGetConfiguration(u32 audio_out, u32 config_addr);
i32 cellAudioOutGetDeviceInfo(u32 audio_out, u32 device_index, u32 info_addr);
i32 cellAudioOutSetCopyControl(u32 audio_out, u32 control);
i32 cellAudioOutGetNumberOfDevice(u32 audio_out);

i32 cellVideoExportInit();
i32 cellVideoExportEnd();
// Runs a non-zero callback at once with (0x80610505, userdata); answers 0x80610505.
i32 cellVideoExportStart(u32 a1, u32 a2, u32 a3, u32 callback, u32 userdata);
i32 cellVideoExportAbort();
i32 cellVideoExportGetProgress(u32 addr);
i32 cellVideoUploadInit();
i32 cellVideoUploadTerm();
i32 cellVideoUploadStart();
i32 cellVideoUploadCancel();
i32 cellVideoUploadGetStatus(u32 addr);
i32 cellVpostQuery(u32 param, u32 attr_addr);
i32 cellVpostInit(u32 config_addr, u32 resource, u32 handle_addr);
i32 cellVpostEnd(u32 handle);
i32 cellVpostExec(u32 handle, u32 input, u32 control_addr, u32 output, u32 picture_addr);

// Tests: the start-up state (720p, gamma 1.0, libraries closed, override unread).
void avconf_reset();
