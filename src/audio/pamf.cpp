// The PAMF reader's slots and its header reads. Every read of the file goes through
// at() below, which knows the file lies inside the guest space and whose callers have
// checked their offsets against the file size.
#include <cstdio>

#include "audio/cellPamf.h"
#include "audio/media_guest.h"
#include "guest_endian.h"
#include "guest_program.h"
#include "ppu/store_protocol.h"

// Ties guest reader objects to fixed slots, keyed by the reader's address, and answers queries
// from the PAMF header in guest memory. ReaderInitialize must come first: it checks the file's
// range, magic and stream table and notes where the table lies. Later reader calls find their slot
// through reader_of, which yields nothing until a header has been accepted. Stream and entry
// fields are read from guest memory on each call, so the file must stay in place while the reader
// is used. The SetStream calls choose current_stream, which GetStreamInfo and GetStreamIndex then
// use.
cellPamf_slot cellPamf_slots[PAMF_READERS];

namespace {

// Header fields (offsets from the file start).
constexpr u32 H_VERSION = 0x04, H_DATA_OFFSET = 0x08, H_DATA_SIZE = 0x0C, H_STREAM_TABLE = 0x10,
              H_STREAM_COUNT = 0x15, H_START = 0x18, H_END = 0x1C, H_MUX_RATE = 0x20, H_EP_TABLE = 0x24,
              H_EP_COUNT = 0x28;
constexpr u32 PAMF_MAGIC = 0x50414D46;  // "PAMF"

// Stream record fields.
constexpr u32 S_TYPE = 0x00, S_CHANNEL = 0x01, S_PROFILE = 0x02, S_LEVEL = 0x03, S_FLAGS = 0x04, S_RATES = 0x05,
              S_VALUE1 = 0x06, S_VALUE2 = 0x08, S_CHANNEL_CODE = 0x0A, S_BITS_CODE = 0x0B, S_RATE_CODE = 0x0C,
              S_WIDTH = 0x0E, S_HEIGHT = 0x10, S_EXTRA = 0x12;

struct raw_type_row {
  u8 raw;
  // Signed, like the result of cellPamf_library_type, which uses -1 for a raw byte missing from
  // the table.
  int library;
};
// Rows are found by their raw byte, so their order carries no meaning.
constexpr raw_type_row k_types[] = {{PAMF_RAW_AVC, 0},  {PAMF_RAW_M2V, 1}, {PAMF_RAW_ATRAC3PLUS, 2},
                                    {PAMF_RAW_AC3, 4},  {PAMF_RAW_LPCM, 3}, {PAMF_RAW_USER_DATA, 5}};
// Indexed by code - 1: code 6 gives 6 channels, code 7 gives 2 and code 8 gives 8.
constexpr u32 k_channels[8] = {1, 2, 2, 2, 2, 6, 2, 8};  // channel codes 1..8

const u8* at(const cellPamf_slot& s, u32 offset) { return vm_base + s.header + offset; }

// The reader keyed by r3 with a header, or null.
cellPamf_slot* reader_of(u32 key) {
  if (key == 0) return nullptr;
  for (cellPamf_slot& s : cellPamf_slots) {
    // Initialize reuses the slot of a key it already knows, so a key has one slot and the first
    // match decides. A slot whose last file was refused counts as no reader.
    if (s.in_use != 0 && s.key == key) return s.has_header != 0 ? &s : nullptr;
  }
  return nullptr;
}

// Valid for i below stream_count only, the range that Initialize checked against the file size.
const u8* stream(const cellPamf_slot& s, u32 i) { return at(s, s.stream_table + i * PAMF_STREAM_RECORD); }

// The ordinal-th stream of a library type, or -1.
int nth_of_type(const cellPamf_slot& s, u8 type, u32 ordinal) {
  // Counts matching streams only: in a file holding AVC, ATRAC3+, AVC, ordinal 1 of library type 0
  // is stream 2.
  u32 seen = 0;
  for (u32 i = 0; i < s.stream_count; ++i) {
    // An unknown raw type yields -1, which no u8 can equal, so such streams are passed over
    // whatever the game asks for.
    if (cellPamf_library_type(stream(s, i)[S_TYPE]) != type) continue;
    if (seen++ == ordinal) return static_cast<int>(i);
  }
  return -1;
}

u32 write_time(u32 key, u32 out, u32 field) {
  const cellPamf_slot* s = reader_of(key);
  if (s == nullptr || out == 0) return CELL_PAMF_ERROR_ARG;
  // The header holds 32 bits and the game's variable 64; the upper half is stored as zero.
  vm_store64_hle(out, be_load32(at(*s, field)));
  return 0;
}

u32 set_with_type(u32 key, u32 type, u32 ordinal) {
  cellPamf_slot* s = reader_of(key);
  if (s == nullptr) return CELL_PAMF_ERROR_ARG;
  // Only the low byte of the type counts. When nothing matches, the earlier selection stays as it
  // was.
  const int i = nth_of_type(*s, static_cast<u8>(type), ordinal);
  if (i < 0) return CELL_PAMF_ERROR_STREAM;
  // The cast loses nothing, since the stream count came from a single header byte.
  s->current_stream = static_cast<u8>(i);
  return 0;
}

}  // namespace

int cellPamf_library_type(u8 raw) {
  for (const raw_type_row& r : k_types) {
    if (r.raw == raw) return r.library;
  }
  return -1;
}
// Codes outside 1..8 fall back to 2 channels. The rate and bit depth below likewise have a
// default, 48000 and 16, for every code but one.
u32 cellPamf_channels(u8 code) { return code >= 1 && code <= 8 ? k_channels[code - 1] : 2; }
u32 cellPamf_rate(u8 code) { return code == 1 ? 44100 : 48000; }
u32 cellPamf_bits(u8 code) { return code == 2 ? 24 : 16; }

void cellPamf_reset() {
  for (cellPamf_slot& s : cellPamf_slots) s = cellPamf_slot{};
}

u32 cellPamfReaderInitialize(u32 reader, u64 pamf, u32 file_size, u32) {
  cellPamf_slot* slot = nullptr;
  if (reader != 0) {
    // A known reader gets its own slot back, so initialising it again replaces its file instead of
    // using up another slot.
    for (cellPamf_slot& s : cellPamf_slots) {
      if (s.in_use != 0 && s.key == reader) slot = &s;
    }
    // The test for a null slot both skips this search when the reader was found and ends it after
    // the first free slot is taken.
    for (u32 i = 0; slot == nullptr && i < PAMF_READERS; ++i) {
      if (cellPamf_slots[i].in_use != 0) continue;
      slot = &cellPamf_slots[i];
      *slot = cellPamf_slot{};
      slot->key = reader;
      slot->in_use = 1;
    }
  }
  std::printf("[cellPamf] ReaderInitialize(addr=0x%llx, size=%u)\n", static_cast<unsigned long long>(pamf), file_size);
  if (file_size < PAMF_HEADER_MIN || pamf == 0 || slot == nullptr) return CELL_PAMF_ERROR_ARG;
  // From here on a refusal leaves the reader without a header, so queries cannot go on answering
  // from the file it had before.
  slot->has_header = 0;
  // The whole file must lie in the guest space: every later read stays inside it.
  if (pamf > 0xFFFFFFFFull || !media_guest_range_ok(static_cast<u32>(pamf), file_size)) return CELL_PAMF_ERROR_ARG;
  // Addresses above 32 bits were refused just before, so the narrowing loses nothing.
  const u32 ea = static_cast<u32>(pamf);
  const u8* h = vm_base + ea;
  if (be_load32(h) != PAMF_MAGIC) {
    std::printf("[cellPamf] Invalid PAMF magic: 0x%08X\n", be_load32(h));
    return CELL_PAMF_ERROR_MAGIC;
  }
  const u32 table = be_load32(h + H_STREAM_TABLE);
  const u8 count = h[H_STREAM_COUNT];
  // A stream table that does not end inside the file is refused, leaving no header.
  if (u64{table} + u64{count} * PAMF_STREAM_RECORD > file_size) {
    std::printf("[cellPamf] stream table at 0x%X (%u streams) passes the file end %u\n", table, count, file_size);
    return CELL_PAMF_ERROR_STREAM;
  }
  slot->header = ea;
  // Set only after the checks have passed, as this flag is what lets reader_of hand out the slot.
  slot->has_header = 1;
  slot->file_size = file_size;
  slot->data_offset = be_load32(h + H_DATA_OFFSET);
  slot->data_size = be_load32(h + H_DATA_SIZE);
  slot->stream_table = table;
  slot->stream_count = count;
  slot->current_stream = 0;
  std::printf("[cellPamf] PAMF v%08X: %u streams, dataOffset=0x%X, dataSize=%u, streamTableOff=0x%X, muxRate=%u\n",
              be_load32(h + H_VERSION), count, slot->data_offset, slot->data_size, table, be_load32(h + H_MUX_RATE));
  for (u32 i = 0; i < count; ++i) {
    const u8* r = stream(*slot, i);
    std::printf("[cellPamf]   stream[%u]: rawType=%u (sdk=%d) channel=%u\n", i, r[S_TYPE],
                cellPamf_library_type(r[S_TYPE]), r[S_CHANNEL]);
  }
  return 0;
}

u32 cellPamfReaderGetPresentationStartTime(u32 reader, u32 out) { return write_time(reader, out, H_START); }
u32 cellPamfReaderGetPresentationEndTime(u32 reader, u32 out) { return write_time(reader, out, H_END); }

u32 cellPamfReaderGetMuxRateBound(u32 reader) {
  const cellPamf_slot* s = reader_of(reader);
  // An unknown reader gives 0 here, not an error code, as the rate itself is the return value.
  return s == nullptr ? 0 : be_load32(at(*s, H_MUX_RATE));
}

u32 cellPamfReaderGetNumberOfStreams(u32 reader) {
  const cellPamf_slot* s = reader_of(reader);
  // Count and error share the return value; the count is at most 255.
  return s == nullptr ? CELL_PAMF_ERROR_ARG : s->stream_count;
}

u32 cellPamfReaderGetNumberOfSpecificStreams(u32 reader, u32 type) {
  const cellPamf_slot* s = reader_of(reader);
  if (s == nullptr) return CELL_PAMF_ERROR_ARG;
  u32 n = 0;
  // Each comparison adds 0 or 1. It matches types as nth_of_type does, so a result of n means that
  // ordinals 0 to n - 1 can be selected.
  for (u32 i = 0; i < s->stream_count; ++i) n += cellPamf_library_type(stream(*s, i)[S_TYPE]) == static_cast<u8>(type);
  return n;
}

u32 cellPamfReaderSetStreamWithType(u32 reader, u32 type, u32 ordinal) { return set_with_type(reader, type, ordinal); }
u32 cellPamfReaderSetStreamWithTypeAndChannel(u32 reader, u32 type, u32 ordinal) {
  return set_with_type(reader, type, ordinal);
}

u32 cellPamfReaderSetStreamWithIndex(u32 reader, u32 index) {
  cellPamf_slot* s = reader_of(reader);
  if (s == nullptr) return CELL_PAMF_ERROR_ARG;
  if (index >= s->stream_count) return CELL_PAMF_ERROR_STREAM;
  s->current_stream = static_cast<u8>(index);
  return 0;
}

u32 cellPamfReaderGetStreamInfo(u32 reader, u32 info, u32 info_size) {
  const cellPamf_slot* s = reader_of(reader);
  if (s == nullptr || info == 0) return CELL_PAMF_ERROR_ARG;
  // Catches a file without streams, where current_stream is 0 and so is the count.
  if (s->current_stream >= s->stream_count) return CELL_PAMF_ERROR_STREAM;
  const u8* r = stream(*s, s->current_stream);
  const u8 raw = r[S_TYPE];
  if (raw == PAMF_RAW_AVC) {
    // A block too small for the whole structure is left untouched and the call still answers 0.
    if (info_size < PAMF_AVC_INFO) return 0;
    if (!media_guest_range_ok(info, PAMF_AVC_INFO)) return CELL_PAMF_ERROR_ARG;
    // Zeroes the block first, so that bytes not stored below do not keep old guest data.
    vm_store_range(info, nullptr, PAMF_AVC_INFO);
    const u16 width = be_load16(r + S_WIDTH), height = be_load16(r + S_HEIGHT);
    // One byte holds both codes: 0x43 gives frame rate code 4 and aspect code 3.
    const u8 frame_rate = r[S_RATES] >> 4, aspect = r[S_RATES] & 0x0F;
    vm_store8_hle(info + 0x00, r[S_PROFILE]);
    vm_store8_hle(info + 0x01, r[S_LEVEL]);
    vm_store16_hle(info + 0x02, width);
    vm_store16_hle(info + 0x04, height);
    for (u32 i = 0; i < 4; ++i) vm_store8_hle(info + 0x06 + i, r[S_EXTRA + i]);
    // The top two flag bits become a byte each: 0x80 stores 1 here and 0 in the next byte.
    vm_store8_hle(info + 0x0A, (r[S_FLAGS] >> 7) & 1);
    vm_store8_hle(info + 0x0B, (r[S_FLAGS] >> 6) & 1);
    vm_store8_hle(info + 0x0C, frame_rate);
    vm_store8_hle(info + 0x0D, aspect);
    vm_store16_hle(info + 0x0E, be_load16(r + S_VALUE1));
    vm_store16_hle(info + 0x10, be_load16(r + S_VALUE2));
    std::printf("[cellPamf] AVC info: profile=%u level=%u %ux%u frameRate=%u aspect=%u\n", r[S_PROFILE], r[S_LEVEL],
                width, height, frame_rate, aspect);
    return 0;
  }
  // User data and unknown types have no info block; this is answered whatever the buffer size.
  if (raw != PAMF_RAW_ATRAC3PLUS && raw != PAMF_RAW_AC3 && raw != PAMF_RAW_LPCM) return CELL_PAMF_ERROR_NO_INFO;
  if (info_size < PAMF_AUDIO_INFO) return 0;
  if (!media_guest_range_ok(info, PAMF_AUDIO_INFO)) return CELL_PAMF_ERROR_ARG;
  vm_store_range(info, nullptr, PAMF_AUDIO_INFO);
  // The record holds codes, the game gets values: rate code 1 with channel code 6 becomes 44100 Hz
  // and 6 channels.
  const u32 rate = cellPamf_rate(r[S_RATE_CODE]), channels = cellPamf_channels(r[S_CHANNEL_CODE]);
  vm_store32_hle(info, rate);
  vm_store8_hle(info + 4, static_cast<u8>(channels));
  // Only LPCM has a bit depth to report; for the other two byte 5 keeps the zero from the fill.
  if (raw == PAMF_RAW_LPCM) {
    const u32 bits = cellPamf_bits(r[S_BITS_CODE]);
    vm_store8_hle(info + 5, static_cast<u8>(bits));
    std::printf("[cellPamf] LPCM info: %u ch, %u Hz, %u bits\n", channels, rate, bits);
  } else {
    std::printf(raw == PAMF_RAW_AC3 ? "[cellPamf] AC3 info: %u ch, %u Hz\n" : "[cellPamf] ATRAC3+ info: %u ch, %u Hz\n",
                channels, rate);
  }
  return 0;
}

u32 cellPamfReaderGetStreamIndex(u32 reader) {
  const cellPamf_slot* s = reader_of(reader);
  return s == nullptr ? CELL_PAMF_ERROR_ARG : s->current_stream;
}

u32 cellPamfStreamTypeToEsFilterId(u32 type, u32 channel, u32 out) {
  if (out == 0) return CELL_PAMF_ERROR_ARG;
  vm_store8_hle(out, static_cast<u8>(type));
  vm_store8_hle(out + 1, static_cast<u8>(channel));
  return 0;
}

u32 cellPamfReaderGetNumberOfEp(u32 reader, u32 out) {
  const cellPamf_slot* s = reader_of(reader);
  if (s == nullptr || out == 0) return CELL_PAMF_ERROR_ARG;
  vm_store32_hle(out, be_load32(at(*s, H_EP_COUNT)));
  return 0;
}

u32 cellPamfReaderGetEp(u32 reader, u32 index, u32 out) {
  const cellPamf_slot* s = reader_of(reader);
  if (s == nullptr || out == 0) return CELL_PAMF_ERROR_ARG;
  if (index >= be_load32(at(*s, H_EP_COUNT))) return CELL_PAMF_ERROR_EP;
  // An entry that does not lie wholly inside the file is refused like a missing one.
  const u64 offset = u64{be_load32(at(*s, H_EP_TABLE))} + u64{index} * PAMF_EP_RECORD;
  // The offset is 64 bits wide because both the table offset and the entry count come from the
  // file and their product and sum could pass 4 GiB.
  if (offset + PAMF_EP_RECORD > s->file_size) return CELL_PAMF_ERROR_EP;
  // Lossless, since the test above holds the offset below the 32-bit file size.
  const u8* ep = at(*s, static_cast<u32>(offset));
  vm_store32_hle(out, be_load32(ep));
  vm_store32_hle(out + 4, be_load32(ep + 4));
  return 0;
}
