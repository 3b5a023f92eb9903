// Chunker throughput on 256 MiB of random data, reported per core beside the
// machine's memory bandwidth (memcpy) and the system's own digest tools over
// the same file, as ratios:
//   scan            boundary search alone, per scanner level (target >= 2 GB/s at the widest)
//   digest          the chunk digests alone over the same boundaries, per kind
//   scan/cached, digest/cached  the same work over 1 MiB that stays in cache, 256
//                   times: processor cost without waiting for memory
//   chunk+digest    the whole stream, per level and kind (target: within 1.15x of digest alone),
//                   reading through copies like a file; /in_place: the source lends its bytes
//   chunk+digest/vs_digest/levelN/kindK[/in_place]  the stream and the digests alone timed
//                   alternately per iteration: x_digest is the median ratio (target <= 1.15);
//                   for BLAKE3 x_digest_batched against the digests hashed in groups as the stream does;
//                   without /in_place x_digest_read against the digests over the same copies (reads)
//   digest/batched/kind4  the BLAKE3 digests handed over in groups of >= 256 KiB
//   chunk+digest/.../workersN  the stream hashing on N digest workers beside the scan: processor
//                   time of the whole process (x_*), and wall time (wall_x_b3sum, wall_s)
//   tools           b3sum (one thread, no mmap) and sha256sum on the file, page cache warm
//   blake3/1GiB/unitN  one BLAKE3 hash of 1 GiB in memory per vector unit, each
//                   iteration followed by b3sum (one thread, no mmap) on the same
//                   bytes in a file: x_b3sum_user against its user time (its read
//                   copies are system time), x_b3sum against user + system
//   tool/1GiB/levelN  `patcher_tool chunk --version 4` on that file against b3sum,
//                   interleaved the same way, processor time of all its threads
//                   (x_b3sum; it reads and cuts on a second thread while the first hashes)
//                   and wall time (wall_x_b3sum)
//   tool/startup    both commands on an empty file: the processor time of a run
//                   that does no work (startup_ms, b3sum_startup_ms, x_b3sum)
// Every other time is processor time of the working thread or tool, so the
// figures are per core even on a busy machine.
//
// Figures on an 8-core AVX-512 virtual machine with VAES (level 4), two runs at load
// 9-9.5, medium parameters, x_digest / x_digest_read / in place x_digest:
//   SHA-512 1.13 / 1.07 / 1.08    SHA-256 1.21 / 1.13 / 1.12
//   PBKDF2  1.13 / 1.06 / 1.10    BLAKE3  1.43-1.47 / 1.23-1.34 / 1.14-1.17
//   (before the lent BLAKE3 batches fetched the next batch while hashing
//   instead of prefetching in bursts at every cut, and before the widest scan
//   ran four registers of lanes: in place 1.31-1.36 in the same runs; the
//   copied BLAKE3 rest is the read copies and the boundary scan: scan/medium
//   level 4 23-25 ms against 26-28 ms before and 55-61 ms at level 3)
//   blake3/1GiB/unit2 x_b3sum_user 0.96
//   tool/1GiB/level4 x_b3sum 1.57 (level 3: 1.88); earlier by hand, perf stat
//   interleaved, 1.37-1.45, of which about 25 ms per run is start-up (loading
//   the tool's 13 shared libraries) against about 10 ms for b3sum
//   With the tool starting on libc and libm alone (OpenSSL and libcurl loaded
//   on first use, the rest linked in), at load 8-10: tool/startup x_b3sum
//   1.17 (18-20 ms against 16-17 ms; the same runs took 2.3-2.5x before);
//   tool/1GiB/level4 x_b3sum 1.43-1.47 (level 3: 1.77-1.79); by hand,
//   interleaved medians of 12, 1.31 against 1.39 before. The rest of the gap
//   is the scan and the digests.
//
// Figures on an 8-core AVX-512 virtual machine without VAES (scan level 3,
// AVX2; BLAKE3 on its 16-lane unit), load 2-9 from other builds, medium
// parameters, this binary and the one before the 8-lane scan's AESENCLAST
// quiet steps and the one-buffer stream's 1 MiB buffer with its short
// read-ahead, run one after the other (before -> after):
//   scan/medium/level3 97-104 ms -> 91-96 ms (level 2 96-115 ms; it was
//   the faster level in some runs before)
//   BLAKE3 x_digest 2.15-2.32 -> 1.76-1.80, x_digest_read 1.79-1.81 ->
//   1.49-1.50, in place 1.74-1.76 -> 1.55-1.57
//   SHA-512 1.19 / 1.16 in place -> 1.15 / 1.09; SHA-256 1.11 / 1.04 ->
//   1.15 / 1.06; PBKDF2 1.14 / 1.07 -> 1.08 / 1.07 (the noise of one run)
//   blake3/1GiB/unit2 x_b3sum_user 0.84-0.86
//   patcher_tool chunk on the 1 GiB file by hand, medians of 7 interleaved
//   runs, processor time: 1.55 s -> 1.35 s at level 3 (b3sum 0.69 s: 2.25x
//   -> 1.96x), 1.46 s -> 1.36 s at level 2; the read copies' system time
//   0.42 s -> 0.30 s (b3sum 0.27 s). Its profile: hashing 40 %, boundary
//   scan 32 %, read copies 20 %. Without 256-bit AES the scan costs about two
//   thirds of the BLAKE3 digest (2.6-2.75 GB/s against 1.6-2 GB/s), which
//   keeps both 1.15x and 1.2x out of reach on such a processor.
//
// The same machine with the 16-lane scan for processors without VAES (level
// 3 on AVX-512BW: one register of lanes, 128-bit AESENCLAST per 16 bytes,
// the rest in 512-bit registers), at load 3-9, medians of 4-7 runs
// alternating with the binary before it (8 lanes -> 16 lanes; the rows below
// were taken while it was numbered level 4, so "level4" there is today's
// level 3 and "level 3" its 8-lane scanner, scan/<params>/level3/8lanes):
//   scan/medium 96-98 ms -> 77 ms; scan/large 70-84 ms -> 72 ms (65 against
//   68-77 in other rounds: about even); scan/cached 68-100 ms -> 68 ms
//   BLAKE3 x_digest 1.79-1.83 -> 1.55-1.74 (x_digest_read 1.35-1.46), in
//   place 1.48-1.61 -> 1.29-1.43
//   patcher_tool chunk on the 1 GiB file, 7 interleaved runs, processor time:
//   1.35-1.37 s -> 1.19 s (b3sum 0.71 s: x_b3sum 1.93 -> 1.68), system time
//   unchanged (0.32-0.34 s); tool/1GiB/level4 x_b3sum 1.73-1.77 against
//   level 3 1.87-2.02 in the same runs
//   blake3/1GiB/unit2 x_b3sum_user 0.81 (unchanged; not worked on)
//   Here 512-bit instructions run at about 1.7 GHz against 2.3 GHz for the
//   rest, and on two ports against three for 256-bit ones, so a 512-bit
//   instruction does no more bytes per second than a 256-bit one: the kernel
//   wins only by needing fewer instructions per byte, and more so beside the
//   BLAKE3 digest, whose 512-bit unit lowers the clock anyway. What did not
//   help: the 64 lanes in four registers of the VAES kernel (scan/medium
//   slower than level 3, 98 against 85-92 ms: 32 warm-up steps per lane
//   weigh on 160-byte lanes, and an exact replay rebuilt 64 steps of
//   entries; it already cut tool/1GiB to 1.21 s from 1.29 s); keeping the
//   S-box output in memory instead of inserting the four 128-bit pieces (no
//   change); lanes of 160 to 992 bytes in one register (the same within the
//   noise; 480 kept).
//
// Figures on another 8-core AVX-512 virtual machine with VAES, whose vector
// adds and shifts take two cycles and whose 512-bit AES issues once a cycle,
// at load 4-5 from other work, two rounds alternating with the binary before
// (before -> after). Level 4 had run the 8-lane scanner since the context's
// lane limit came in (a block of 64 lanes counted as wider than 16 lanes),
// while its own kernel alone scanned 1 MiB in cache at about 18 GB/s
// against 9 GB/s for level 3's; the first block of a scan now also asks for
// all of its lines at once (about a tenth off scan/medium at both levels):
//   scan/medium level3 35-39 ms -> 29-36 ms, level4 59-63 ms -> 20-23 ms
//   scan/large level3 26-29 ms -> 22-35 ms, level4 43-48 ms -> 12-13 ms
//   scan/cached level3 29-31 ms -> 24-32 ms, level4 43-45 ms -> 15-18 ms
//   BLAKE3 x_digest 1.91-2.07 -> 1.43-1.49, x_digest_read 1.61-1.73 ->
//   1.22-1.28, in place 1.67-1.72 -> 1.16-1.21
//   tool/1GiB/level4 x_b3sum 1.80-1.83 -> 1.39-1.41 (level 3: 1.58 ->
//   1.52-1.61)
//   What did not help: lanes of 224 or 288 bytes instead of 160 (the same
//   within the noise; 96 bytes slower); leaving the registers above a lane
//   that fired idle for the rest of its block (no change).
//
// The same machine at load 3.5-4, medians of 3-6 alternating runs, the
// one-buffer stream's read step, batch and buffer sizes swept (through a
// build reading them from the environment, not kept): BLAKE3 x_digest
// 1.42-1.61 (median 1.48), x_digest_read 1.16-1.34 (1.26), in place
// 1.14-1.20; SHA-512 1.11 / 1.05 / 1.08, SHA-256 1.19 / 1.11 / 1.12,
// PBKDF2 1.14 / 1.08 / 1.11; tool/1GiB/level4 x_b3sum 1.35-1.40. The
// copied stream took 73-103 ms against 66-72 ms in place: the read copies
// out of memory (about 30 ms for 256 MiB, 8-9 GB/s) are most of the gap,
// and no order of the steps in one thread hides them. The compaction
// moves about a sixth of the bytes a second time, in cache: about 1.5 %.
// What did not help: read steps of 64 or 256 KiB instead of 128 KiB (the
// same within the noise); batches of 64 or 128 KiB (the same or slower)
// and of 512 KiB (1.57, the batch leaves the cache before it is hashed);
// a 2 MiB buffer (the same); a 512 KiB buffer (x_digest median 1.45
// against 1.48, x_digest_read 1.22 against 1.26, but tool/1GiB/level4
// 1.36-1.41 against 1.35-1.40: not kept); fetching the 64 KiB read after
// the batch while it is hashed (1.38-1.50, the same within the noise).
//
// The same machine at load 3-5, this binary against the one before these
// changes, alternating (before -> after). The leaf kernel of the side-by-side
// BLAKE3 batches drops its per-lane selections when all lanes end alike, and
// whole groups of a chunk's whole leaves go through the fixed-stride leaf
// kernel (which now also fetches meanwhile); the level 4 scan skips the
// running minimum in the warm-up steps and replays from the regrouped bytes:
//   hash_many of 1 MiB in cache (a test program, min of 5): 38.4-43.2 ->
//   36.4-40.5 ms per 256 MiB; batches of five 54 KiB chunks in cache
//   38.6-41.7 -> 36.8-37.7 (from memory the same, 41-46 ms)
//   scan of 1 MiB in cache 64 times (min of 15): 3.05-3.37 -> 2.92-3.03 ms
//   (warm-up) and 1-6% less again (replays); the scan rows move within
//   their noise (scan/medium level4 16.3-18.8 -> 16.2-19.3, level 3 25-31)
//   BLAKE3 x_digest 1.39-1.45 -> 1.37-1.44, x_digest_read 1.19-1.24 ->
//   1.15-1.19 (rows alone, four pairs); in place 1.14-1.18 -> 1.10-1.15
//   (1.14-1.15 -> 1.10-1.12 in four pairs for the lent batches' change)
//   SHA-512 1.10-1.12 / 1.06-1.08 / 1.08-1.09, SHA-256 1.17-1.27 / 1.08-1.11
//   / 1.10-1.12, PBKDF2 1.14-1.16 / 1.08-1.09 / 1.08-1.10: unchanged
//   patcher_tool chunk on the 1 GiB file, perf stat task-clock, medians of
//   9 interleaved runs: 399-420 -> 395-417 ms (b3sum 290-309 ms); tool/
//   1GiB/level4 x_b3sum 1.39 (level 3 1.51); tool/startup 13.3 ms against
//   b3sum 8.2 ms (x 1.62); blake3/1GiB/unit2 x_b3sum_user 1.02 -> 1.06
//   (noise: the whole-input hasher's path did not change)
//   The tool's profile: leaf hashing 38 %, the kernel's read copies 20 %,
//   the scan 13 %, the rest of the kernel 15 %. Per medium chunk (1 MiB in
//   cache) the scan makes 2.8 calls, 4 blocks, 1.1 replays and 29 scalar
//   alignment steps, 45.6K lane steps for about 34K positions. What is left
//   is processor work: the read copies alone cost about a third of the
//   BLAKE3 digest, so the copied stream cannot come within 1.15x of the
//   digest over bytes in memory on one thread, and 1.2x of b3sum would need
//   the scan (about 50 ms per GiB) nearly free.
//   What did not help: lanes of 32 + 16i bytes for the block that ends a
//   level (scan/medium 17.8-18.3 against 17.9-18.0); a running minimum per
//   16 steps, replaying only the 16 steps where a lane fired (the quiet loop
//   spilled more and checked 16 groups per window: 20-40 % slower).
//   Not tried: after a cut in register r the registers above it run on to
//   the block's end; running only the live ones, four steps at a time on a
//   shorter chain, would save about 2 % by estimate. The tool's start-up
//   (5 ms above b3sum's) goes mostly to the loader: under strace its eight
//   mprotect calls take about 3 ms and one munmap 1 ms.
//   Later: in unity builds the spdlog sink had been batched with the rest of
//   the runtime, so the tool started with spdlog, {fmt} and the shared C++
//   runtime again (beside the one it links in). With the sink an object of
//   its own, perf stat -r 40 on an empty file, two rounds: task-clock 6.7-7.1
//   -> 4.8-5.3 ms (b3sum 4.1 ms), elapsed 8.6 -> 6.3-6.7 ms (b3sum 5.5 ms).
//
// The same machine at load 1.5-4.5, patcher_tool chunk reading ahead on a
// thread of its own (PatchChunkerReadAheadFileSource, since replaced: a ring of 16 blocks of
// 256 KiB, the thread woken once 12 are free) against the binary before it,
// alternating (before -> after). Wall time is what a user waits for; the
// processor time counts both threads and the one more copy, out of the ring,
// so it rises:
//   tool/1GiB/level4 (six runs each) wall_x_b3sum 1.31-1.44 (median 1.36) ->
//   1.17-1.39 (median 1.31), x_b3sum 1.31-1.41 -> 1.56-1.67; level 3 (three
//   runs) wall 1.50-1.61 -> 1.40-1.63. The row spreads more than the runs by
//   hand below; it starts right after writing its file.
//   By hand, `taskset -c 4,5 perf stat -r 5 -e context-switches,task-clock`,
//   three alternating rounds, 1 GiB of random bytes in /tmp copied with dd
//   bs=64M (written in large pieces as the benchmark writes its file), page
//   cache warm: wall 333-368 -> 262-313 ms against b3sum 246-279 ms (x 1.30-
//   1.35 -> 1.06-1.12), task-clock 330-373 -> 344-424 ms (b3sum 242-258),
//   context switches 3 -> 237-257 per run (futex calls 1 -> about 690). The
//   same bytes as written by head -c from /dev/urandom (the page cache then
//   holds them in small pages and every read copies slower, b3sum's too):
//   wall 396-397 -> 259-303 ms against b3sum 317-320 ms (x 1.24 -> 0.82-
//   0.95), task-clock 382-405 -> 393-461 ms (b3sum 305-312).
//   With bash's time over 7-15 alternating rounds on the first file (medians,
//   x b3sum): the plain source 1.24-1.45, the ring as kept 1.17-1.22. The
//   thread's wake-ups are what the ring's shape changes most: 128 KiB blocks,
//   16 of them woken at 8 free 1.37 (about 720 sleeps of the thread per GiB,
//   1400 wake calls), at 12 free 1.26, 32 woken at 24 free 1.23, 256 KiB x 8
//   at 6 free 1.28, 128 KiB x 8 at 6 free 1.31, 512 KiB x 8 at 6 free 1.25,
//   256 KiB x 16 at 14 free 1.22, 256 KiB x 32 at 24 free 1.29, 128 KiB x 32
//   at 28 free 1.30 (and over 5 rounds timed to 10 ms, 64 KiB x 4 at 2 free
//   1.48). The scanning thread seldom
//   waits for it (2-30 times per GiB). Its profile: the BLAKE3 leaves 38 %
//   of the process, the copies out of the ring 15 % (about a fifth of the
//   scanning thread), the scan 12 %; the reading thread's page-cache copies
//   18 %. What did not help: the reading thread sleeping for as long as the
//   scanning thread should take to free the refill (from its measured pace),
//   woken by it only when the ring ran down to a quarter (15 rounds: 291
//   against 294 ms, and as many futex calls, 689 against 685: the estimate
//   seldom held); the ring under the digest threads (--digest-threads 1:
//   wall 392 -> 389 ms, processor time 490 -> 584 ms; their windows are
//   already read on a worker, in one read each).
//   Not done: the copy out of the ring, about 55 ms per GiB on the scanning
//   thread, would go if the stream hashed the ring's blocks in place; that
//   needs the source to lend bytes it holds only for a while.
//
// The same machine at load 1.5-4.5 from other work, this binary against the
// one before these changes, five rounds alternating (before -> after). After
// a lane fired, the level 4 scan runs only the registers that still hold a
// lane below it; searches of the read buffer, whose bytes a read has just
// copied in, skip the scan's fetches ahead (a first block's lines at once,
// each next block's lines meanwhile); the stream's BLAKE3 batches, scanned
// just before, skip the wide paths' fetches of each next batch of leaves:
//   BLAKE3 x_digest_read 1.13-1.18 (median 1.17) -> 1.14-1.18 (1.15), in
//   place 1.11-1.13 (1.11) -> 1.09-1.12 (1.10), x_digest 1.38-1.42 (1.41)
//   -> 1.33-1.42 (1.38), in place x_digest_batched 1.19-1.21 -> 1.17-1.19;
//   scan/medium level4 16.1-17.2 -> 16.6-19.6 ms, scan/cached 12.3-12.8 ->
//   12.2-14.8 (the noise of these runs; the same scan from memory in a test
//   program, each batch's lines flushed first, 3.54-4.10 -> 3.57-4.02 ms per
//   64 MiB)
//   A test program, over the chunks of 64 MiB in batches of 256 KiB, the
//   minimum of 20-30 runs per batch in cache: the scan 2.89-2.91 -> 2.85-2.87
//   ms (the live registers alone), 2.62-2.72 -> 2.35-2.41 ms without the
//   fetches ahead; the batches' digests 9.88-10.06 -> 9.46-9.56 ms at load
//   4.5 and 9.12-9.20 -> 9.06-9.13 at load 3 (without the fetches of the
//   leaves). The copied stream over 256 MiB, best of 10, five pairs: 66.0-68.4
//   -> 63.1-68.4 ms (median 67.5 -> 65.4) for the scan's fetches.
//   What is left, in place at load 3: the digests of the batches about 34 ms
//   in cache, the scan about 11 ms, and about 6 ms of waiting for memory
//   (scan and digests in cache add up to 45 ms, the stream takes 51); the
//   copied stream adds its read copies (about 13 ms for 256 MiB) and the
//   compaction (0.7-0.9 ms: 49 MB moved in 304 moves, the read-ahead of a
//   search). So the copied row stays at about 1.15, not reliably below it.
//   What did not help: queueing the whole leaves left over from a chunk's
//   groups before every chunk's last leaf, so that batches of whole leaves
//   run the kernel's form without per-lane ends (the batches' digests in
//   cache 8.39-8.50 against 8.39-8.62 ms); lanes of 224 or 288 bytes beside
//   the idle registers (1 MiB in cache 256 times, best of 15: 11.3-11.6 and
//   12.1-13.0 against 10.9-11.6 ms for 160); skipping the scan's fetches for
//   lent bytes that the batch before fetched (the in-place stream 53.6-54.8
//   against 53.7-56.4 ms: the same); fetching 192 to 512 KiB after a lent
//   batch instead of 256 KiB (the same within the noise); that fetch into the
//   second-level cache alone or non-temporal (the same).
//   Not tried: a read buffer mapped twice back to back, a ring without the
//   compaction (about 1.2 % of the copied stream, at the cost of a shared
//   memory object and its page faults per stream).
//
// The same machine at load 1.8-3.1, the ring mapped twice back to back (one
// memfd, 16 blocks of 256 KiB populated at once) and lending the one-buffer
// stream its window, which scans and hashes it in place and fetches the rest
// of the window while a batch is hashed, against the binary before it,
// alternating (before -> after):
//   tool/1GiB/level4 (four runs each) wall_x_b3sum 1.16-1.27 (median 1.24) ->
//   1.10-1.25 (median 1.16), x_b3sum 1.52-1.65 (1.62) -> 1.56-1.64 (1.59);
//   level 3 wall 1.45-1.56 (1.47) -> 1.31-1.49 (1.38), x_b3sum 1.81-1.93
//   (1.84) -> 1.77-1.89 (1.80).
//   By hand, `taskset -c 4,5 perf stat -r 5 -e context-switches,task-clock`,
//   eight alternating rounds on 1 GiB of random bytes copied with dd bs=64M,
//   page cache warm, medians (ranges): wall 313 (281-334) -> 277 (271-302) ms
//   against b3sum 246 (231-280), so x 1.27 -> 1.13; task-clock 391 (321-420)
//   -> 376 (328-408) ms against b3sum 243; context switches 266 -> 224.
//   Again at load 1.1-1.2, six rounds: wall 319 (282-322) -> 287 (268-289)
//   ms against b3sum 260, task-clock 405 -> 397 ms (b3sum 258). The same
//   bytes as written by head -c, five rounds: wall 292 (290-304) -> 262
//   (252-279) ms against b3sum 363 (x 0.80 -> 0.72), task-clock 473 (456-
//   489) -> 454 (448-468) ms against b3sum 337.
//   Processor time drops far less than the copy cost: sampled (perf record,
//   cpu-clock), the scanning thread lost the copy (309 samples of 2588) but
//   its scan and leaf hashing gained about 110, as they now take the misses
//   on bytes the reading thread wrote, which the copy took before; the
//   reading thread's page-cache copies into the ring's small shared pages
//   (the heap ring was in huge pages; shared memory gets none here) gained
//   about 40. Lending without the fetch of the window's rest: wall 285
//   (265-300), task-clock 383 (366-394) ms in the same rounds.
//   Not tried: a ring in huge pages (hugetlbfs has no pages on this machine,
//   shared-memory huge pages are off); waking the thread per block while a
//   lend waits, which would let a window reach past the refill's room.
//
// All of the above together (the live-register scan, the skipped fetches,
// the ring that lends), cores 2-3 of a quiet machine (load 1-3), three runs
// of each row: tool/1GiB/level4 wall_x_b3sum 1.08-1.24 (1.06-1.16 in three
// runs before the last change below), x_b3sum 1.41-1.64; level 3 wall
// 1.30-1.40; tool/startup x_b3sum 1.18-1.20 (6.0-7.6 ms against 5.0-6.3).
// BLAKE3 x_digest_read 1.10-1.13, in place 1.10 (x_digest 1.35); SHA-512
// 1.05 / 1.09, SHA-256 1.11 / 1.10, PBKDF2 1.08 / 1.08 (read / in place).
// The ring's set-up (a memfd of 4 MiB mapped twice, populated: about 4 ms,
// and the thread) made small files slower than reading them on one thread;
// perf stat -r 10, ring against one thread against b3sum: 32 MiB 30.1 /
// 22.8 / 19.8 ms, 64 MiB 35.5 / 39.2 / 33.8, 128 MiB 52.7 / 72.1 / 60.7,
// 256 MiB 83.6 / 125.2 / 105.8. The tool now reads ahead only from 64 MiB
// on; an empty file went from 7.4-8.1 ms back to 5.8 ms (b3sum 5.9 ms).
//
// The same machine at load 1-3, patcher_tool chunk reading and cutting on a
// thread of its own while the calling thread hashes the cut chunks
// (file_types/generic/scan_ahead_stream.cpp; it replaced the read-ahead ring
// above), `taskset -c 4,5 perf stat -r 7` on 1 GiB copied with dd bs=64M,
// page cache warm, three rounds each (wall s, task-clock ms):
//   the ring that lends (before)   0.244-0.266, 339-388
//   the new stream in a ring mapped twice, batches hashed as if in cache
//                                  0.224-0.240, 361-411
//   the same, hashed with the leaf kernel's own fetches ahead
//                                  0.200-0.209, 342-369
//   the same in one huge-page buffer whose unfinished chunk moves back to
//   its start at each lap          0.176-0.181, 309-325
//   b3sum                          0.218-0.223, 215-222
// so wall x 0.80-0.83 and processor x 1.45. The hashing thread is the slower
// one (about 57 % of the samples): its bytes were written on the other
// core, and without the fetch of the next batch it took 0.28-0.32 s. The
// buffer mapped twice cost about 8 ms per run on this virtual machine: each
// of its pages, touched for the first time, took a fault of the host that the
// guest does not count (a test program: 8 MiB read through a fresh 4 MiB
// double mapping 6-7 ms, into huge pages 1.1-1.5 ms; mapping 1.9 ms,
// unmapping 0.8 ms). What did not help: the hashing side waking for 256 KiB
// or, in an 8 MiB buffer, 2 MiB instead of 1 MiB, and the scanning side
// waking for 1 MiB of room instead of 2 MiB (the same or slower, 430-840
// context switches per run against about 500).
// By file size (ms, perf stat -r 10-15), the new stream against this thread
// alone against b3sum: 8 MiB 10.8-11.7 / 10.3-10.8 / 8.3-9.5, 16 MiB
// 13.2-13.7 / 13.7, 24 MiB 13.4-14.0 / 15.4-15.8, 32 MiB 17.6-17.9 /
// 20.9-22.0 / 17.3, 64 MiB 22.9-23.6 / 32.4-33.3 / 26.7, 128 MiB 35.6-36.6 /
// 53.4-54.5 / 42.8-44.7: the tool uses it from 16 MiB on.
// This benchmark, cores 2-3, three runs: tool/1GiB/level4 wall_x_b3sum
// 0.79-0.91, x_b3sum 1.45-1.57; level 3 wall 0.93-1.02, x_b3sum 1.76-1.84;
// tool/startup x_b3sum 1.16-1.19. The one-buffer stream is unchanged: BLAKE3
// x_digest_read 1.10-1.18 over fifteen runs (median 1.13; 1.11-1.12 for the
// binary before these changes, alternating with it), in place 1.09-1.13;
// SHA-256 1.05 / 1.05, SHA-512 1.10 / 1.10, PBKDF2 1.07 / 1.10 (read / in
// place); blake3/1GiB/unit2 x_b3sum_user 1.15.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/digest_workers.hpp"
#include "patcher-chunker/digest/blake3/blake3.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"

extern char** environ;

namespace {

using namespace patcher_chunker;

constexpr std::size_t kDataLen = 256u << 20;

class MemorySource final : public PatchChunkerSource {
 public:
  // `lend`: offer the bytes in place, as a buffer already in memory would be;
  // otherwise every byte is copied in like a file read.
  MemorySource(const std::vector<std::uint8_t>& bytes, bool lend) : bytes_(bytes), lend_(lend) {}
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }
  std::span<const std::uint8_t> in_memory() const override { return lend_ ? std::span(bytes_) : std::span<const std::uint8_t>(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  bool lend_;
};

struct Setup {
  std::vector<std::uint8_t> data;
  std::filesystem::path file;
  std::vector<std::size_t> cuts;  // boundaries of the benchmark parameters
  double memcpy_rate = 0, b3sum_rate = 0, sha256sum_rate = 0;
  double b3sum_wall_rate = 0;
};

struct Params {
  const char* name;
  std::uint32_t min, avg, max;
};
// With the medium set most chunks end within a few vector blocks (64 lanes of
// 160 bytes), so block overshoot and lane warm-up weigh; the large set runs
// long stretches of whole blocks.
constexpr Params kParams[] = {{"medium", 16384, 65536, 262144}, {"large", 262144, 1048576, 8388608}};

PatchChunkerContext context(std::uint32_t level, std::uint8_t kind, const Params& p = kParams[0]) {
  PatchChunkerContext c;
  c.chunking_version = 4;
  c.hash_kind = kind;
  c.min_chunk_len = p.min;
  c.avg_chunk_len = p.avg;
  c.max_chunk_len = p.max;
  c.simd_level = level;
  c.scan_alignment = 32;
  return c;
}

std::vector<std::size_t> scan_all(const PatchChunkerContext& ctx, std::span<const std::uint8_t> data) {
  std::vector<std::size_t> cuts;
  while (!data.empty()) {
    std::size_t cut = *file_types::generic::find_cut(ctx, data);
    cuts.push_back(cut);
    data = data.subspan(cut);
  }
  return cuts;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct CommandTime {
  double cpu = -1;   // processor seconds, best of the runs; < 0 when it cannot run
  double wall = -1;  // wall seconds, best of the runs
  double user = -1;  // user seconds, best of the runs
};

CommandTime time_command(std::vector<std::string> args, int runs = 3) {
  CommandTime best;
  for (int i = 0; i < runs; ++i) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double started = wall_seconds();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = wall_seconds() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    // Processor time, so the ratio is per core whatever else the machine runs.
    double s = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    best.user = best.user < 0 ? user : std::min(best.user, user);
    best.cpu = best.cpu < 0 ? s : std::min(best.cpu, s);
    best.wall = best.wall < 0 ? wall : std::min(best.wall, wall);
  }
  return best;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double rate_of(double seconds) { return seconds > 0 ? double(kDataLen) / seconds : 0; }

// Runs `pass` once per iteration and reports our speed as a multiple of each
// reference (1.0 = as fast as the reference on the same bytes).
template <class F>
void run_passes(benchmark::State& state, const Setup& s, F&& pass, double (*clock)() = thread_cpu_seconds) {
  double seconds = 0, wall = 0;
  for (auto _ : state) {
    const double start = clock(), wall_start = wall_seconds();
    pass();
    seconds += clock() - start;
    wall += wall_seconds() - wall_start;
  }
  if (clock != thread_cpu_seconds) {
    const double wall_rate = double(kDataLen) * double(state.iterations()) / wall;
    state.counters["wall_s"] = wall / double(state.iterations());
    if (s.b3sum_wall_rate > 0) state.counters["wall_x_b3sum"] = wall_rate / s.b3sum_wall_rate;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kDataLen));
  const double ours = double(kDataLen) * double(state.iterations()) / seconds;
  state.counters["x_memcpy"] = ours / s.memcpy_rate;
  if (s.b3sum_rate > 0) state.counters["x_b3sum"] = ours / s.b3sum_rate;
  if (s.sha256sum_rate > 0) state.counters["x_sha256sum"] = ours / s.sha256sum_rate;
}

// 1 GiB in memory and the same bytes in a file, made on first use.
struct BigInput {
  std::vector<std::uint8_t> data;
  std::filesystem::path file;
  ~BigInput() {
    if (!file.empty()) std::filesystem::remove(file);
  }
};
constexpr std::size_t kBigLen = std::size_t(1) << 30;

BigInput& big_input() {
  static BigInput big = [] {
    BigInput b;
    b.data.resize(kBigLen);
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i < kBigLen; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(b.data.data() + i, &v, 8);
    }
    b.file = std::filesystem::temp_directory_path() / ("chunker_bench_big_" + std::to_string(getpid()) + ".bin");
    std::ofstream out(b.file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data.data()), std::streamsize(b.data.size()));
    return b;
  }();
  return big;
}

std::vector<std::string> b3sum_args(const BigInput& big) {
  return {"b3sum", "--num-threads", "1", "--no-mmap", big.file.string()};
}

// Each iteration times ours, then b3sum once on the same bytes, so that both
// see the same machine load; the ratios are of the sums.
void blake3_against_b3sum(benchmark::State& state, blake3::Unit unit) {
  auto& big = big_input();
  double ours = 0, peer_user = 0, peer_cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    blake3::Hasher hasher(unit);
    hasher.update(big.data);
    benchmark::DoNotOptimize(hasher.finalize());
    const double seconds = thread_cpu_seconds() - start;
    state.SetIterationTime(seconds);
    ours += seconds;
    const auto peer = time_command(b3sum_args(big), 1);
    if (peer.cpu < 0) {
      state.SkipWithError("b3sum did not run");
      return;
    }
    peer_user += peer.user;
    peer_cpu += peer.cpu;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBigLen));
  state.counters["x_b3sum_user"] = peer_user / ours;
  state.counters["x_b3sum"] = peer_cpu / ours;
}

std::size_t digest_pass(const Setup& s, std::uint8_t kind) {
  std::size_t at = 0, sum = 0;
  for (std::size_t cut : s.cuts) {
    sum += compute_chunk_digest(std::span(s.data).subspan(at, cut), kind)[0];
    at += cut;
  }
  return sum;
}

// The same digests with the chunks handed over in groups of at least 256 KiB,
// as the stream hashes BLAKE3 chunks (side by side in the vector lanes).
std::size_t batched_digest_pass(const Setup& s, std::uint8_t kind) {
  std::size_t at = 0, sum = 0;
  std::vector<std::span<const std::uint8_t>> group;
  std::size_t group_bytes = 0;
  for (std::size_t i = 0; i < s.cuts.size(); ++i) {
    group.push_back(std::span(s.data).subspan(at, s.cuts[i]));
    at += s.cuts[i];
    group_bytes += s.cuts[i];
    if (group_bytes >= 256 * 1024 || i + 1 == s.cuts.size()) {
      for (const auto& d : compute_chunk_digests(group, kind)) sum += d[0];
      group.clear();
      group_bytes = 0;
    }
  }
  return sum;
}

// The digests alone with the reads of the copied stream: each chunk is first
// copied out of the source into one reused buffer (as a file read would copy
// it), then hashed. Every byte is copied once, as in the stream; the buffer
// stays in the cache, which favours this reference.
std::size_t read_digest_pass(const Setup& s, std::uint8_t kind) {
  MemorySource source(s.data, false);
  std::vector<std::uint8_t> buffer(*std::max_element(s.cuts.begin(), s.cuts.end()));
  std::size_t at = 0, sum = 0;
  for (std::size_t cut : s.cuts) {
    auto piece = std::span(buffer).first(cut);
    (void)source.read_at(at, piece);
    sum += compute_chunk_digest(piece, kind)[0];
    at += cut;
  }
  return sum;
}

std::size_t stream_pass(const Setup& s, const PatchChunkerContext& ctx, bool lend) {
  MemorySource source(s.data, lend);
  PatchChunkerReadSettings settings{4194304, 4194304};
  auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, kDataLen);
  std::size_t n = 0;
  while (auto item = stream.next()) n += item->has_value() ? 1 : 0;
  return n;
}

// x_digest: processor time of the whole stream over that of the digests
// alone on the same boundaries, timed alternately (median of the
// iterations' ratios, so a burst of load on the machine moves one pair only).
// For BLAKE3, x_digest_batched compares with the digests hashed in groups
// the way the stream hashes them (the stricter reference), timed in turn too.
// A stream that reads through copies also gets x_digest_read, against the
// digests alone over the same copies (read_digest_pass).
void stream_against_digests(benchmark::State& state, const Setup& s, std::uint32_t level, std::uint8_t kind,
                            bool lend) {
  const auto ctx = context(level, kind);
  const bool batched = chunk_hash_kind_from_byte(kind) == ChunkHashKind::Blake3;
  std::vector<double> ratios, batched_ratios, read_ratios;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    benchmark::DoNotOptimize(digest_pass(s, kind));
    const double digests = thread_cpu_seconds() - start;
    start = thread_cpu_seconds();
    benchmark::DoNotOptimize(stream_pass(s, ctx, lend));
    const double stream = thread_cpu_seconds() - start;
    state.SetIterationTime(stream);
    ratios.push_back(stream / digests);
    if (batched) {
      start = thread_cpu_seconds();
      benchmark::DoNotOptimize(batched_digest_pass(s, kind));
      batched_ratios.push_back(stream / (thread_cpu_seconds() - start));
    }
    if (!lend) {
      start = thread_cpu_seconds();
      benchmark::DoNotOptimize(read_digest_pass(s, kind));
      read_ratios.push_back(stream / (thread_cpu_seconds() - start));
    }
  }
  state.counters["x_digest"] = median(ratios);
  if (batched) state.counters["x_digest_batched"] = median(batched_ratios);
  if (!lend) state.counters["x_digest_read"] = median(read_ratios);
}

#ifdef CHUNKER_BENCH_PATCHER_TOOL
// The command-line chunker (reading, scanning, hashing, printing) against
// b3sum on the same file; like b3sum it runs as its own process.
void tool_against_b3sum(benchmark::State& state, std::uint32_t level) {
  auto& big = big_input();
  CommandTime ours{0, 0, 0}, peer{0, 0, 0};
  for (auto _ : state) {
    const auto tool = time_command({CHUNKER_BENCH_PATCHER_TOOL, "chunk", "--version", "4", "--min", "16384", "--avg",
                                    "65536", "--max", "262144", "--simd-level", std::to_string(level),
                                    big.file.string()},
                                   1);
    const auto b3 = time_command(b3sum_args(big), 1);
    if (tool.cpu < 0 || b3.cpu < 0) {
      state.SkipWithError("patcher_tool or b3sum did not run");
      return;
    }
    state.SetIterationTime(tool.wall);
    ours.cpu += tool.cpu;
    ours.wall += tool.wall;
    peer.cpu += b3.cpu;
    peer.wall += b3.wall;
  }
  state.counters["x_b3sum"] = ours.cpu / peer.cpu;  // time ratio: lower is better
  state.counters["wall_x_b3sum"] = ours.wall / peer.wall;
}

// What a run costs before and after the work: the same two commands on an
// empty file, alternately, many times per iteration. Medians of processor
// time (startup_ms, b3sum_startup_ms) and of the per-pair ratios (x_b3sum),
// so a burst of load on the machine moves a few pairs only.
void tool_startup_against_b3sum(benchmark::State& state) {
  const auto empty = std::filesystem::temp_directory_path() / ("chunker_bench_empty_" + std::to_string(getpid()));
  std::ofstream{empty};
  std::vector<double> ours, peer, ratios;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  for (auto _ : state) {
    for (int i = 0; i < 25; ++i) {
      const auto tool = time_command({CHUNKER_BENCH_PATCHER_TOOL, "chunk", "--version", "4", "--min", "16384", "--avg",
                                      "65536", "--max", "262144", empty.string()},
                                     1);
      const auto b3 = time_command({"b3sum", "--num-threads", "1", "--no-mmap", empty.string()}, 1);
      if (tool.cpu < 0 || b3.cpu < 0) {
        state.SkipWithError("patcher_tool or b3sum did not run");
        std::filesystem::remove(empty);
        return;
      }
      ours.push_back(tool.cpu);
      peer.push_back(b3.cpu);
      if (b3.cpu > 0) ratios.push_back(tool.cpu / b3.cpu);
    }
    state.SetIterationTime(median(ours));
  }
  std::filesystem::remove(empty);
  state.counters["startup_ms"] = median(ours) * 1e3;
  state.counters["b3sum_startup_ms"] = median(peer) * 1e3;
  state.counters["x_b3sum"] = median(ratios);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  s.data.resize(kDataLen);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < kDataLen; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data.data() + i, &v, 8);
  }
  s.file = std::filesystem::temp_directory_path() / ("chunker_bench_" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream out(s.file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data.data()), std::streamsize(s.data.size()));
  }
  s.cuts = scan_all(context(1, 2), s.data);
  {
    std::vector<std::uint8_t> copy(kDataLen);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const double start = thread_cpu_seconds();
      std::memcpy(copy.data(), s.data.data(), kDataLen);
      benchmark::DoNotOptimize(copy.data());
      best = std::min(best, thread_cpu_seconds() - start);
    }
    s.memcpy_rate = rate_of(best);
  }
  // Without --no-mmap b3sum is several times slower on some virtual machines,
  // which would flatter us.
  const auto b3sum = time_command({"b3sum", "--num-threads", "1", "--no-mmap", s.file.string()});
  s.b3sum_rate = rate_of(b3sum.cpu);
  s.b3sum_wall_rate = rate_of(b3sum.wall);
  s.sha256sum_rate = rate_of(time_command({"sha256sum", s.file.string()}).cpu);
  std::printf("memcpy %.2f GB/s, b3sum (1 thread) %.2f GB/s, sha256sum %.2f GB/s\n", s.memcpy_rate / 1e9,
              s.b3sum_rate / 1e9, s.sha256sum_rate / 1e9);

  const std::uint32_t best_level = highest_simd_level();
  for (const auto& p : kParams) {
    for (std::uint32_t level = 1; level <= best_level; ++level) {
      benchmark::RegisterBenchmark(("scan/" + std::string(p.name) + "/level" + std::to_string(level)).c_str(),
                                   [&s, level, &p](benchmark::State& st) {
                                     auto ctx = context(level, 2, p);
                                     run_passes(st, s, [&] { benchmark::DoNotOptimize(scan_all(ctx, s.data).size()); });
                                   })
          ->Unit(benchmark::kMillisecond);
    }
    // Level 3 scans 16 lanes where the processor has AVX-512BW; this row is
    // its 8-lane scanner on the same processor.
    if (best_level >= kSimdAesAvx2 && has_avx512bw()) {
      benchmark::RegisterBenchmark(("scan/" + std::string(p.name) + "/level3/8lanes").c_str(),
                                   [&s, &p](benchmark::State& st) {
                                     auto ctx = context(kSimdAesAvx2, 2, p);
                                     ctx.max_scan_lanes = 8;
                                     run_passes(st, s, [&] { benchmark::DoNotOptimize(scan_all(ctx, s.data).size()); });
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The same work on 1 MiB that stays in cache, 256 times: what the scan
  // and the digest cost the processor without waiting for memory.
  constexpr std::size_t kCachedLen = 1u << 20;
  for (std::uint32_t level = best_level > 1 ? best_level - 1 : 1; level <= best_level; ++level) {
    benchmark::RegisterBenchmark(("scan/cached/level" + std::to_string(level)).c_str(), [&s, level](benchmark::State& st) {
      auto ctx = context(level, 2);
      run_passes(st, s, [&] {
        for (std::size_t i = 0; i < kDataLen / kCachedLen; ++i) {
          benchmark::DoNotOptimize(scan_all(ctx, std::span(s.data).first(kCachedLen)).size());
        }
      });
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("digest/cached/kind4", [&s](benchmark::State& st) {
    const auto cuts = scan_all(context(1, 4), std::span(s.data).first(kCachedLen));
    run_passes(st, s, [&] {
      for (std::size_t i = 0; i < kDataLen / kCachedLen; ++i) {
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
          benchmark::DoNotOptimize(compute_chunk_digest(std::span(s.data).subspan(at, cut), 4));
          at += cut;
        }
      }
    });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("digest/cached/batched/kind4", [&s](benchmark::State& st) {
    const auto cuts = scan_all(context(1, 4), std::span(s.data).first(kCachedLen));
    std::vector<std::span<const std::uint8_t>> ranges;
    for (std::size_t at = 0; std::size_t cut : cuts) {
      ranges.push_back(std::span(s.data).subspan(at, cut));
      at += cut;
    }
    run_passes(st, s, [&] {
      for (std::size_t i = 0; i < kDataLen / kCachedLen; ++i) {
        for (std::size_t at = 0; at < ranges.size(); at += 4) {
          benchmark::DoNotOptimize(
              compute_chunk_digests(std::span(ranges).subspan(at, std::min<std::size_t>(4, ranges.size() - at)), 4));
        }
      }
    });
  })->Unit(benchmark::kMillisecond);
  for (std::uint8_t kind = 1; kind <= 4; ++kind) {
    benchmark::RegisterBenchmark(("digest/kind" + std::to_string(kind)).c_str(), [&s, kind](benchmark::State& st) {
      run_passes(st, s, [&] {
        std::size_t at = 0;
        for (std::size_t cut : s.cuts) {
          benchmark::DoNotOptimize(compute_chunk_digest(std::span(s.data).subspan(at, cut), kind));
          at += cut;
        }
      });
    })->Unit(benchmark::kMillisecond);
    if (chunk_hash_kind_from_byte(kind) == ChunkHashKind::Blake3) {
      benchmark::RegisterBenchmark(("digest/batched/kind" + std::to_string(kind)).c_str(), [&s, kind](benchmark::State& st) {
        run_passes(st, s, [&] { benchmark::DoNotOptimize(batched_digest_pass(s, kind)); });
      })->Unit(benchmark::kMillisecond);
    }
    for (std::uint32_t level : {1u, best_level}) {
      for (bool lend : {false, true}) {
      benchmark::RegisterBenchmark(
          ("chunk+digest/level" + std::to_string(level) + "/kind" + std::to_string(kind) + (lend ? "/in_place" : ""))
              .c_str(),
          [&s, level, kind, lend](benchmark::State& st) {
            auto ctx = context(level, kind);
            PatchChunkerReadSettings settings{4194304, 4194304};
            run_passes(st, s, [&] {
              MemorySource source(s.data, lend);
              auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, kDataLen);
              std::size_t n = 0;
              while (auto item = stream.next()) n += item->has_value() ? 1 : 0;
              benchmark::DoNotOptimize(n);
            });
          })
          ->Unit(benchmark::kMillisecond);
      }
      if (best_level == 1) break;
    }
    // The ratio itself, measured side by side: each iteration times the
    // digests alone and then the whole stream, so both see the same load.
    for (bool lend : {false, true}) {
      benchmark::RegisterBenchmark(("chunk+digest/vs_digest/level" + std::to_string(best_level) + "/kind" +
                                    std::to_string(kind) + (lend ? "/in_place" : ""))
                                       .c_str(),
                                   [&s, best_level, kind, lend](benchmark::State& st) {
                                     stream_against_digests(st, s, best_level, kind, lend);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(7);
    }
    constexpr unsigned workers = 3;
    benchmark::RegisterBenchmark(
        ("chunk+digest/level" + std::to_string(best_level) + "/kind" + std::to_string(kind) + "/workers" +
         std::to_string(workers))
            .c_str(),
        [&s, best_level, kind](benchmark::State& st) {
          auto ctx = context(best_level, kind);
          DigestWorkers pool(workers);
          PatchChunkerReadSettings settings{4194304, 4194304};
          settings.digest_workers = &pool;
          run_passes(
              st, s,
              [&] {
                MemorySource source(s.data, false);
                auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, kDataLen);
                std::size_t n = 0;
                while (auto item = stream.next()) n += item->has_value() ? 1 : 0;
                benchmark::DoNotOptimize(n);
              },
              process_cpu_seconds);
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (blake3::Unit unit : {blake3::Unit::portable, blake3::Unit::avx2, blake3::Unit::avx512}) {
    if (blake3::usable_unit(unit) != unit) continue;
    benchmark::RegisterBenchmark(("blake3/1GiB/unit" + std::to_string(int(unit))).c_str(),
                                 [unit](benchmark::State& st) { blake3_against_b3sum(st, unit); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(unit == blake3::Unit::portable ? 1 : 5);
  }
#ifdef CHUNKER_BENCH_PATCHER_TOOL
  for (std::uint32_t level = best_level > 1 ? best_level - 1 : 1; level <= best_level; ++level) {
    benchmark::RegisterBenchmark(("tool/1GiB/level" + std::to_string(level)).c_str(),
                                 [level](benchmark::State& st) { tool_against_b3sum(st, level); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
  }
  benchmark::RegisterBenchmark("tool/startup", tool_startup_against_b3sum)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(4);
#endif
  std::printf("vector level %u (%s)\n", best_level,
              best_level >= 4   ? "AVX-512, VAES"
              : best_level == 3 ? (has_avx512bw() ? "AVX2; 16 lanes on AVX-512BW" : "AVX2")
              : best_level == 2 ? "SSE4.1"
                                : "scalar");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(s.file);
  return 0;
}
