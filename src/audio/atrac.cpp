// The ATRAC library's handlers: setting a track on a handle, its decoder, the frame
// loop with loop points and loop counts, and the information calls.
#include <cstdio>
#include <cstring>

#include "audio/atrac3p_glue.h"
#include "audio/cellAtrac.h"
#include "audio/media_guest.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"

// Plays ATRAC3plus tracks that lie in guest memory, through a fixed table of handles keyed by the
// guest's handle value. Setting the data parses the header and fills an entry, creating the
// decoder attaches a libavcodec instance, and each decode call then turns the current position
// into a frame, feeds the decoder up to it and copies out interleaved floats. Positions are kept
// in samples from the start of the decoded stream, while the information calls subtract the first
// sample before answering. Seeking and loop changes touch only the position and the counter; the
// next decode call notices the jump.
cellAtrac_handle cellAtrac_handles[ATRAC_HANDLES];

namespace {

cellAtrac_handle* find(u32 key) {
  // Unused entries have key 0, so looking up 0 would otherwise match a free one.
  if (key == 0) return nullptr;
  for (cellAtrac_handle& h : cellAtrac_handles) {
    if (h.key == key) return &h;
  }
  return nullptr;
}

// Closes the decoder before the memory is zeroed, since its only pointer here is in the handle.
// The zero key left behind marks the entry as free.
void clear(cellAtrac_handle& h) {
  atrac3p_glue_close(h.decoder);
  std::memset(static_cast<void*>(&h), 0, sizeof h);
}

// Meaningful only for a handle that has been given a track: the parser stores -1 for no loop,
// while a zeroed entry would read as looping from sample 0.
bool has_loop(const cellAtrac_handle& h) { return h.loop_start >= 0; }

// Feeds frame n to the decoder into the planes; a frame that is not wholly inside the
// guest space, does not decode or gives other than 2048 samples is silence.
void feed_frame(cellAtrac_handle& h, i32 n) {
  const u64 ea = u64{h.file} + h.data_offset + u64(n) * h.block_align;
  u32 count = 0;
  // The address is summed in 64 bits and tested before it is narrowed, so a large offset cannot
  // wrap round to a low address.
  bool ok = ea <= 0xFFFFFFFFull && media_guest_range_ok(static_cast<u32>(ea), h.block_align);
  if (ok) {
    ok = atrac3p_glue_decode(h.decoder, h.plane[0], h.plane[1], &count, vm_base + ea, h.block_align) >= 0 &&
         count == ATRAC_FRAME_SAMPLES;
  }
  // Both planes are wiped because a failed decode leaves the previous frame's samples in them, and
  // a short one overwrites only part.
  if (!ok) std::memset(h.plane, 0, sizeof h.plane);
}

}  // namespace

void cellAtrac_reset() {
  for (cellAtrac_handle& h : cellAtrac_handles) clear(h);
}

u32 cellAtracSetDataAndGetMemSize(u32 handle, u32 file, u32 size, u32, u32 mem_size_out) {
  if (handle == 0 || file == 0) return CELL_ATRAC_ERROR_API_FAIL;
  cellAtrac_handle* h = find(handle);
  // A known handle keeps its entry; otherwise the first free one is taken, and the loop stops as
  // soon as it is found.
  for (u32 i = 0; h == nullptr && i < ATRAC_HANDLES; ++i) {
    if (cellAtrac_handles[i].key == 0) h = &cellAtrac_handles[i];
  }
  if (h == nullptr) return CELL_ATRAC_ERROR_API_FAIL;

  // The header is read only inside the guest space, however large the given size.
  const u64 room = (vm_bound != 0 ? u64{vm_bound} : VM_GUEST_SPACE) - file;
  const u32 readable = vm_base == nullptr || u64{file} >= VM_GUEST_SPACE ? 0 : static_cast<u32>(size < room ? size : room);
  cellAtrac_riff riff{};
  const u32 err = readable == 0 ? CELL_ATRAC_ERROR_NODATA : cellAtrac_parse_riff(vm_base + file, readable, &riff);
  if (err != 0) {
    std::fprintf(stderr, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", err);
    return err;
  }
  const u64 whole = u64{riff.data_offset} + riff.data_size;
  if (size < whole) {
    std::fprintf(stderr,
                 "[cellAtrac] SetData: %u of %u bytes on memory -- STREAMING is not implemented; this track will "
                 "decode garbage\n",
                 size, static_cast<u32>(whole));
  }
  // Done only after the header has parsed, so a rejected file leaves the earlier track playable.
  // It also closes any decoder of this handle, which must then be created again.
  clear(*h);
  h->key = handle;
  h->file = file;
  h->channels = riff.channels;
  h->block_align = riff.block_align;
  h->data_offset = riff.data_offset;
  h->data_size = riff.data_size;
  h->first_sample = riff.first_sample;
  h->end_sample = riff.end_sample;
  h->loop_start = riff.loop_start;
  h->loop_end = riff.loop_end;
  h->position = riff.first_sample;
  // No frame has number -1, so the first decode call is certain to feed the decoder, starting at
  // frame 0 and running up to the frame that holds the first sample.
  h->held_frame = -1;
  h->next_frame = 0;
  h->loops_left = 0;
  if (mem_size_out != 0) vm_store32_hle(mem_size_out, ATRAC_WORK_MEMORY);
  // The division is sound because the parser rejects a block align of 0.
  std::fprintf(stderr, "[cellAtrac] SetData handle=0x%08X ch=%u frames=%u first=%d end=%d loop=[%d,%d)\n", handle,
               h->channels, h->data_size / h->block_align, h->first_sample, h->end_sample, h->loop_start, h->loop_end);
  return 0;
}

u32 cellAtracCreateDecoder(u32 handle) {
  cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  // Replacing the pointer would leak the decoder already open, so the caller must delete it first.
  if (h->decoder != nullptr) return CELL_ATRAC_ERROR_DECODER_EXISTS;
  h->decoder = atrac3p_glue_open(h->channels, h->block_align);
  return h->decoder != nullptr ? 0 : CELL_ATRAC_ERROR_API_FAIL;
}

u32 cellAtracDeleteDecoder(u32 handle) {
  cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  // This drops the track along with the decoder: the handle is unknown afterwards until data is
  // set on it again.
  clear(*h);
  return 0;
}

u32 cellAtracDecode(u32 handle, u32 out, u32 samples_out, u32 finish_out, u32 remain_out) {
  cellAtrac_handle* hp = find(handle);
  if (hp == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  cellAtrac_handle& h = *hp;
  if (h.decoder == nullptr) return CELL_ATRAC_ERROR_NO_DECODER;
  // Zeroed early so that a call that ends at the finished track reports no samples.
  if (samples_out != 0) vm_store32_hle(samples_out, 0);

  // The limit: the loop end while loops remain, else the end sample; reaching it
  // either wraps to the loop start or finishes.
  bool finished = false;
  if (!has_loop(h)) {
    finished = h.position >= h.end_sample;
  } else {
    const i32 limit = h.loops_left != 0 ? h.loop_end : h.end_sample;
    if (h.position >= limit) {
      if (h.loops_left == 0) {
        finished = true;
      } else {
        h.position = h.loop_start;
        // A negative count is never lowered and so loops without end. With a count of 1 the wrap
        // leaves 0, and the second pass runs on past the loop end to the end sample.
        if (h.loops_left > 0) h.loops_left -= 1;
      }
    }
  }
  if (finished) {
    if (finish_out != 0) vm_store32_hle(finish_out, 1);
    return CELL_ATRAC_ERROR_ALLDATA_DECODED;
  }

  // Worked out again because the wrap above may have used up the last loop and so moved the limit.
  const i32 limit = has_loop(h) && h.loops_left != 0 ? h.loop_end : h.end_sample;
  const i32 frame = h.position / static_cast<i32>(ATRAC_FRAME_SAMPLES);
  const u32 offset = static_cast<u32>(h.position) % ATRAC_FRAME_SAMPLES;
  const u32 room = ATRAC_FRAME_SAMPLES - offset;
  // The position is below the limit here, so the difference is positive and the cast is sound. At
  // position 5000 the frame is 2, the offset 904 and the room 1144; a limit of 5500 cuts the count
  // to 500.
  const u32 count = static_cast<u32>(limit - h.position) < room ? static_cast<u32>(limit - h.position) : room;
  if (!media_guest_range_ok(out, u64{count} * h.channels * 4)) return CELL_ATRAC_ERROR_API_FAIL;

  // When the position is still inside the frame held in the planes, they are reused without
  // decoding.
  if (frame != h.held_frame) {
    // A backward jump re-decodes from one frame before the target, which primes the
    // decoder's overlap; a forward one feeds every frame in between.
    if (frame < h.next_frame) {
      atrac3p_glue_reset(h.decoder);
      // For frame 5 after frame 8 was fed, feeding restarts at 4, then 5, and only the samples of
      // 5 stay in the planes. Frames 0 and 1 restart from 0.
      h.next_frame = frame >= 2 ? frame - 1 : 0;
    }
    for (; h.next_frame <= frame; ++h.next_frame) feed_frame(h, h.next_frame);
    h.held_frame = frame;
  }

  for (u32 i = 0; i < count; ++i) {
    for (u32 c = 0; c < h.channels; ++c) {
      // Copying the bits through an integer moves the float unchanged. In stereo, sample 3 of
      // channel 1 lands at byte (3 * 2 + 1) * 4 = 28.
      u32 bits;
      std::memcpy(&bits, &h.plane[c][offset + i], 4);
      vm_store32_hle(out + (i * h.channels + c) * 4, bits);
    }
  }

  h.position += static_cast<i32>(count);
  if (samples_out != 0) vm_store32_hle(samples_out, count);
  // Set together with the last samples; the call after that gives none and returns the all-decoded
  // error.
  if (finish_out != 0) vm_store32_hle(finish_out, (!has_loop(h) || h.loops_left == 0) && h.position >= h.end_sample);
  if (remain_out != 0) vm_store32_hle(remain_out, 0xFFFFFFFFu);
  return 0;
}

u32 cellAtracGetRemainFrame(u32 handle, u32 out) {
  if (find(handle) == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  vm_store32_hle(out, 0xFFFFFFFFu);  // the whole track is in memory
  return 0;
}

u32 cellAtracGetChannel(u32 handle, u32 out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  vm_store32_hle(out, h->channels);
  return 0;
}

u32 cellAtracGetMaxSample(u32 handle, u32 out) {
  if (find(handle) == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  vm_store32_hle(out, ATRAC_FRAME_SAMPLES);
  return 0;
}

u32 cellAtracGetNextSample(u32 handle, u32 out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  // Counts up to the next frame boundary: position 5000 gives 1144, and a position on a boundary
  // gives 2048.
  vm_store32_hle(out, ATRAC_FRAME_SAMPLES - static_cast<u32>(h->position) % ATRAC_FRAME_SAMPLES);
  return 0;
}

u32 cellAtracGetSoundInfo(u32 handle, u32 end_out, u32 loop_start_out, u32 loop_end_out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  const bool loop = has_loop(*h);
  // Ends are stored exclusive but reported as the last sample, relative to the first: a first
  // sample of 100 and an end of 1100 give 999.
  vm_store32_hle(end_out, static_cast<u32>(h->end_sample - h->first_sample - 1));
  vm_store32_hle(loop_start_out, static_cast<u32>(loop ? h->loop_start - h->first_sample : -1));
  vm_store32_hle(loop_end_out, static_cast<u32>(loop ? h->loop_end - h->first_sample - 1 : -1));
  return 0;
}

u32 cellAtracGetNextDecodePosition(u32 handle, u32 out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  if (h->position >= h->end_sample) return CELL_ATRAC_ERROR_ALLDATA_DECODED;
  vm_store32_hle(out, static_cast<u32>(h->position - h->first_sample));
  return 0;
}

u32 cellAtracGetBitrate(u32 handle, u32 out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  vm_store32_hle(out, h->block_align * 384000u / 2048000u);
  return 0;
}

u32 cellAtracGetLoopInfo(u32 handle, u32 loops_out, u32 status_out) {
  const cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  vm_store32_hle(loops_out, static_cast<u32>(h->loops_left));
  vm_store32_hle(status_out, has_loop(*h) ? 1 : 0);
  return 0;
}

u32 cellAtracSetLoopNum(u32 handle, i32 count) {
  cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  // A count of 0 is accepted for a track without a loop, as it asks for nothing.
  if (count != 0 && !has_loop(*h)) return CELL_ATRAC_ERROR_NO_LOOP;
  h->loops_left = count;
  return 0;
}

u32 cellAtracResetPlayPosition(u32 handle, u32 sample) {
  cellAtrac_handle* h = find(handle);
  if (h == nullptr) return CELL_ATRAC_ERROR_UNSET_DATA;
  // The sample as unsigned, in 64 bits: a position before the first sample (or past
  // the s32 range) is never taken.
  const i64 target = i64{sample} + h->first_sample;
  if (target >= h->end_sample) return CELL_ATRAC_ERROR_BAD_POSITION;
  // Decoded frames are left alone; the next decode call compares frame numbers and re-feeds if
  // needed.
  h->position = static_cast<i32>(target);
  return 0;
}
