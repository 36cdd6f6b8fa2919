#pragma once
// The process heap's policy for programs that move bulk data.

namespace wisko_base {

// Called once at a program's start, before its threads. On a lossy path the QUIC stack allocates
// and frees out-of-order data and packet records by the hundred kilobytes; glibc handed freed
// memory at the heap's top back to the kernel once it passed 128 KiB, so every loss faulted fresh
// pages in again (a lossy transfer at 0 ms ran a fifth slower than with this). The heap now keeps
// up to 64 MiB it freed and grows 16 MiB at a time, and blocks under 4 MiB come from it rather
// than from mappings of their own. The peak resident size stays what it was.
void keep_freed_heap_memory();

}  // namespace wisko_base
