// The output stream on Windows: a shared-mode WASAPI render stream on the default
// console endpoint, IEEE float stereo at 48 kHz, event-driven when the endpoint allows
// it. Every failure is printed and then absorbed: the library runs without a device
// and the mixing thread paces on the clock alone.
#include <windows.h>

#include <initguid.h>  // before the COM headers: defines the GUIDs they declare

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>

#include "audio/audio_out.h"
#include "host/host.h"

namespace {

constexpr DWORD FLAGS_EVENT = 0x88040000;     // auto PCM conversion, default-quality rate conversion, event callback
constexpr DWORD FLAGS_NO_EVENT = 0x88000000;  // the same without the event callback
constexpr REFERENCE_TIME HNS_PER_MS = 10000;  // 100-ns units per millisecond

// Made by audio_out_open on the guest thread before the mixing thread starts, used by
// that thread, released by audio_out_close after it has ended.
IAudioClient* g_client = nullptr;
IAudioRenderClient* g_render = nullptr;
HANDLE g_event = nullptr;
UINT32 g_frames = 0;

using av_set_fn = HANDLE(WINAPI*)(LPCWSTR task, LPDWORD index);

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

bool fails(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return false;
  std::printf("[cellAudio] %s: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  return true;
}

bool open_stream(u32 buffer_ms) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr != RPC_E_CHANGED_MODE && fails(hr, "CoInitializeEx failed")) return false;
  IMMDeviceEnumerator* devices = nullptr;
  hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                        reinterpret_cast<void**>(&devices));
  if (fails(hr, "Failed to create device enumerator")) return false;
  IMMDevice* endpoint = nullptr;
  hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
  release(devices);
  if (fails(hr, "Failed to get default audio endpoint")) return false;
  hr = endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&g_client));
  release(endpoint);
  if (fails(hr, "Failed to activate audio client")) {
    g_client = nullptr;
    return false;
  }
  const REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(buffer_ms) * HNS_PER_MS;
  g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = 2;
  format.nSamplesPerSec = AUDIO_RATE;
  format.nAvgBytesPerSec = AUDIO_RATE * 8;
  format.nBlockAlign = 8;
  format.wBitsPerSample = 32;
  format.cbSize = 0;
  hr = g_client->Initialize(AUDCLNT_SHAREMODE_SHARED, FLAGS_EVENT, duration, 0, &format, nullptr);
  if (SUCCEEDED(hr)) {
    g_client->SetEventHandle(g_event);
  } else {
    hr = g_client->Initialize(AUDCLNT_SHAREMODE_SHARED, FLAGS_NO_EVENT, duration, 0, &format, nullptr);
    if (g_event != nullptr) CloseHandle(g_event);
    g_event = nullptr;
    if (fails(hr, "WASAPI Initialize failed")) {
      release(g_client);
      return false;
    }
  }
  g_client->GetBufferSize(&g_frames);
  hr = g_client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&g_render));
  if (fails(hr, "Failed to get render client")) {
    g_render = nullptr;
    release(g_client);
    return false;
  }
  g_client->Start();
  return true;
}

}  // namespace

bool audio_out_open(u32 buffer_ms) {
  if (open_stream(buffer_ms)) return true;
  std::printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
  return false;
}

void audio_out_close() {
  if (g_client != nullptr) g_client->Stop();
  release(g_render);
  release(g_client);
  if (g_event != nullptr) CloseHandle(g_event);
  g_event = nullptr;
  g_frames = 0;
}

bool audio_out_has_client() { return g_client != nullptr; }
bool audio_out_has_render() { return g_render != nullptr; }
u32 audio_out_buffer_frames() { return g_client != nullptr ? g_frames : 0; }

u32 audio_out_padding(u32* frames) {
  if (g_client == nullptr) return static_cast<u32>(E_POINTER);
  UINT32 padding = 0;
  const HRESULT hr = g_client->GetCurrentPadding(&padding);
  *frames = padding;
  return SUCCEEDED(hr) ? 0 : static_cast<u32>(hr);
}

bool audio_out_write(const f32* frames, u32 n, bool silent) {
  BYTE* data = nullptr;
  if (g_render == nullptr || FAILED(g_render->GetBuffer(n, &data)) || data == nullptr) return false;
  std::memcpy(data, frames, static_cast<std::size_t>(n) * 8);
  g_render->ReleaseBuffer(n, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
  return true;
}

void audio_out_wait(u32 ms) {
  if (g_event != nullptr) WaitForSingleObject(g_event, ms);
  else Sleep(1);
}

void audio_out_thread_enter() {
  // The stream's objects live in the multithreaded apartment; this thread joins it.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  host_lib* avrt = host_lib_open("avrt.dll");  // kept loaded: the task lasts as long as the thread
  auto join_task = reinterpret_cast<av_set_fn>(host_lib_symbol(avrt, "AvSetMmThreadCharacteristicsW"));
  if (join_task == nullptr) return;
  DWORD index = 0;
  if (join_task(L"Pro Audio", &index) == nullptr)
    std::fprintf(stderr, "[cellAudio] MMCSS Pro Audio unavailable (%lu)%c", GetLastError(), '\n');
}
