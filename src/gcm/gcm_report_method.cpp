// The method router of subchannel 0: the back end's flush before references and
// back-end releases become visible, get published before those releases, the method
// state, the report context, the reference queue and GET_REPORT with strictly
// increasing timestamps into a main-memory slot or the host report table.
#include <cstdio>

#include "gcm/gcm_pacing.h"
#include "gcm/gcm_reports.h"
#include "gcm/gcm_walker_internal.h"
#include "gcm/rsx_state.h"
#include "ppu/store_protocol.h"

namespace {

diag_budget g_trace_reports;
diag_budget g_unmapped_reports;

void backend_flush() {
  const rsx_backend_ops* b = rsx_get_backend();
  if (b != nullptr && b->flush != nullptr) b->flush(b->context);
}

// Methods that still reach the method state when not every method is delivered.
bool always_delivered(u32 method) {
  return method == 0x0050 || method == 0x0104 || method == 0x0180 || method == 0x01A4 ||
         (method >= 0x1D6C && method <= 0x1D74);
}

// The report's time: now, less the scaled share of drain time, strictly increasing.
u64 report_time() {
  gcm_walker_state& s = g_gcm_walk;
  const u64 now = g_gcm_pacing_host.now_ns();
  u64 t = now;
  if (s.busy_scale < 1.0) {
    u64 busy = s.total_drain_ns;
    if (s.drain_start_valid != 0 && now >= s.drain_start_ns) busy += now - s.drain_start_ns;
    const double cut = (1.0 - s.busy_scale) * static_cast<double>(busy);
    t = cut >= static_cast<double>(now) ? 0 : now - static_cast<u64>(cut);
  }
  if (t <= s.last_report_ns) t = s.last_report_ns + 1;
  s.last_report_ns = t;
  return t;
}

void get_report(u32 data) {
  const u32 type = data >> 24;
  const u32 offset = data & 0xFFFFFF;
  const u64 t = report_time();
  const u32 value = type == 1 ? 0xFFFF : 0;
  const u32 context = g_gcm.report_context;
  if (g_trace_reports.take(GCM_GET_REPORT_TRACE))
    std::fprintf(stderr, "[GET_REPORT] type=%u off=0x%X dma=0x%08X%c", type, offset, context, '\n');
  if (context == RSX_DMA_MAIN || context == 0xBAD68000) {
    const u32 ea = gcm_walker_translate(offset);
    if (ea == 0) {
      if (g_unmapped_reports.take(GCM_GET_REPORT_UNMAPPED_REPORTS))
        std::fprintf(stderr, "[GET_REPORT] main-memory offset 0x%X is not IO-mapped%c", offset, '\n');
      return;
    }
    vm_store32_hle(ea + 0, static_cast<u32>(t >> 32));
    vm_store32_hle(ea + 4, static_cast<u32>(t));
    vm_store32_hle(ea + 8, value);
    vm_store32_hle(ea + 12, 0);
    return;
  }
  if (offset > 0xFFFFF) return;
  gcm_report_write((offset & 0xFFFFF0) / 16, t, value);
}

}  // namespace

void cellGcm_report_method(u32 method, u32 data, bool deliver_all, u32 next_get) {
  if (method == 0x0050 || method == 0x1D70 || method == 0x1D74) {
    backend_flush();
    if (method != 0x0050 && !gcm_walker_sw().get_eq_put) vm_store32_hle(gcm_base() + GCM_GET_OFFSET, next_get);
  }
  if (!deliver_all && !always_delivered(method)) {
    if (method == 0x01A8) g_gcm.report_context = data;
    if (method == 0x1800) get_report(data);
    return;
  }
  g_gcm_walker_targets.method(&g_rsx_state, method, data);
  if (method == 0x01A8) {
    g_gcm.report_context = data;
  } else if (method == 0x0050) {
    gcm2d_refq_drain(g_gcm_walker_targets.reference_value(), g_gcm_walk.header_get);
  } else if (method == 0x1800) {
    get_report(data);
  }
}

void gcm_report_method_test_reset() {
  g_trace_reports.seen.store(0);
  g_unmapped_reports.seen.store(0);
}
