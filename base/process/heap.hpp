#pragma once
// How the process's heap gives memory back. glibc's allocator serves each thread from an arena of
// its own and keeps what is freed there for reuse; after a burst of large agent lines, read,
// parsed and relayed on several threads, hundreds of MB stayed resident in idle arenas. What
// brings the resident size back near its idle figure: fixed thresholds (configure_heap), so an
// arena keeps at most kHeapTrimBytes free at its top, and a release of every arena's free pages a
// moment after the last large message was freed (release_free_heap_soon).
// Mapping every block from 1 MiB on also gives the memory back, but costs every large line its
// page faults again (about three times the CPU per byte); the figures are in docs/PERFORMANCE.md.
#include <chrono>
#include <cstddef>

namespace base {

// Blocks from this size on are mapped on their own (glibc's largest threshold): the blocks of a
// line up to the agent line limit come from the arenas and are reused from line to line.
inline constexpr std::size_t kHeapMmapBytes = std::size_t{32} << 20;
// Free room an arena keeps at its top; more is given back as it is freed.
inline constexpr std::size_t kHeapTrimBytes = std::size_t{2} << 20;
// From the first call of release_free_heap_soon to the release it asks for.
inline constexpr auto kHeapReleaseDelay = std::chrono::seconds(1);

// Call first thing in main, before any thread starts.
void configure_heap();

// Gives the free pages of every arena back to the system now (blocking). A no-op where the
// allocator has no such call.
void release_free_heap();

// Says that something large was just freed: release_free_heap runs on a thread of its own
// kHeapReleaseDelay later, unless a release is already due (so a burst gets one a second, and one
// after its last call). Any thread; never blocks.
void release_free_heap_soon();

}  // namespace base
