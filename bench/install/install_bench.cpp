// install_bench: patcher_tool as a user runs it, on a game-like tree
// (make_tree.py beside this file: by default 20,000 files, 2.08 GiB, half
// compressible; release 2 changes 5 % of the files), two releases made by
// release_builder and served by a local nginx, every process pinned to the
// same cores. Alternating runs of ours and a peer, printing min-median-max
// and the ratio of the medians (peer time / ours: above 1 we are faster):
//   fresh install   vs curl of release 1's bundles, 8 requests at a time,
//                   each piped into zstd -d (the same bytes, no bookkeeping)
//   update 1 -> 2   vs rsync -a --inplace --delete from a local copy of
//                   release 2 (it downloads nothing), and vs casync extract
//                   --seed with the old install as seed (with --casync:
//                   building its store takes about a minute)
//   second patch    of an up-to-date install vs find INSTALL -type f -printf
// Goals: install >= 0.8x its peer with peak memory at most the queue limit
// plus 64 MiB; update >= 0.8x rsync and faster than casync with fewer bytes;
// second patch at most 1.5x find's time.
//
// The download queue's limit (256 MiB) counts a chunk from admission until
// its bytes are freed, also while a reader waits for it or copies it. The
// decompressor's buffers stay within an eighth of their chunk's size and keep
// at most 8 MiB idle; before, a reused buffer could be many times its chunk
// and 64 MiB were kept idle. Waiting threads are woken after their lock is
// let go. Default tree, cores 10-13, load 50-52, 3 pairs, against the build
// before both changes (--before):
//   fresh install: peak 327-337-337 MiB against 393-397-410 MiB; wall
//     18.4 s against 19.4 s (1.06x), cpu 19.9 s against 22.1 s; curl | zstd
//     7.3 s, cpu 11.4 s (0.39x);
//   update: cpu 1.12 s against 1.15 s (wall too noisy at that load),
//     0.87x rsync;
//   second patch: 0.21 s against 0.20 s, find 0.07 s (2.97x).
// Where the fresh install's peak goes (heaptrack, 303 MiB of heap at its
// peak): decompressed chunks 213 MiB, allocations inside libcurl 26 MiB (111,
// most of them 256 KiB: its receive buffer size, CURLOPT_BUFFERSIZE), receive
// blocks 7 MiB, slice buffers 29 MiB (19 slices being written), the rest of
// the heap about 27 MiB; about 35 MiB of the resident size is no heap (code,
// libraries, stacks), as in a second patch (60 MiB resident, 33 MiB heap).
// The HTTP transport then counted its driver threads from the machine's
// cores, not the process's (4 drivers on these 4 cores, now 2), kept 32 idle
// easy handles per driver (now 32 in all) and gave each handle a 256 KiB
// receive buffer (now 64 KiB). Cores 10-13, against the build before (--before):
//   fewer drivers and handles, load 42-18, 3 pairs: fresh install peak
//     329-331-334 MiB against 331-331-339 MiB, wall 14.3 s against 13.6 s;
//     heaptrack: libcurl still held 34 MiB in 130 allocations at the peak;
//   with the 64 KiB receive buffer as well, load 12, 2 pairs: peak
//     325-328 MiB against 332 MiB, wall 13.1 s against 12.9 s, cpu 20.7 s
//     against 22.7 s. Still above 320 MiB: heaptrack then shows libcurl with
//     27 MiB in 103 allocations of 256 KiB + 1 byte at the peak, made inside
//     curl_multi_socket_action, which a 64 KiB CURLOPT_BUFFERSIZE does not
//     shrink (on its own that setting does size a handle's buffer); their
//     source is not found yet. Decompressed chunks 218 MiB, slice buffers
//     29 MiB.
// An up-to-date install's second patch then waited on every step in turn:
// the manifest, then the listing, then the planner's chunk rows. Now the
// install is listed while the manifest and database load (the verification
// reads that listing), the chunk rows are read while it verifies, the root's
// metadata is read without a pool hop, sorted lists are not sorted again,
// and nothing waits per path for exclusion answers when there are no
// patterns. Cores 10-13, load 25-15, 3 pairs, against the build before
// (--before): second patch 0.13-0.13-0.15 s against 0.15-0.15-0.16 s
// (1.15x), cpu 0.23 s against 0.27 s, find 0.07 s: 2.00x find's time
// (before 2.3x); fresh install and update unchanged (before/ours 0.97 and
// 1.02). Steps measured alone, 15 alternating second patches each (ms,
// medians, load 21-30): chunk rows beside the verification 200 -> 173;
// entry paths joined as text 177 -> 172; the listing ahead with the root
// read in place 162 -> 148;
// no second sort and no per-path matching wait 136 -> 131.
// The POSIX file system then asked for the effective user at every status
// (179,217 geteuid calls in a fresh install; now 2, of 2.09 M system calls
// 1.91 M are left). Cores 10-13, load 25-11, 3 pairs, against the build
// before (--before): fresh install wall 7.55 s against 10.00 s (noisy), cpu
// 19.9 s against 20.8 s, peak 327 MiB against 330 MiB, 0.39x curl | zstd;
// update 0.50 s against 0.64 s, cpu 1.00 s against 1.16 s, 0.84x rsync;
// second patch 0.13 s against 0.13 s, 1.73x find's time.
// What held the fresh install's peak beside the queue's chunks were the
// transport's receive blocks (the 256 KiB allocations heaptrack showed inside
// libcurl: made in the write callback, called from curl_multi_socket_action):
// 112-121 blocks in use at once, about 24 MiB of them waiting in transfers
// that paused only 8 MiB ahead of their readers, and up to 128 kept idle for
// the rest of the run. Now a transfer pauses 1 MiB ahead (resumes below
// 512 KiB), 32 blocks are kept idle, and the decompressor's new buffers are
// their segment's exact size (reused for one at most an eighth smaller)
// instead of rounded up to a step. Heaptrack at the peak: heap 270 MiB
// against 298.5 MiB, blocks 8.7 MiB in 57 against 33 MiB in 126, chunks
// 213 MiB against 217.5 MiB, slice buffers 29.5 MiB (unchanged). Cores
// 11-14, load 10, 3 pairs, against the build before (--before): fresh
// install peak 305.9-313.1-313.8 MiB against 320.4-320.5-321.0 MiB, wall
// 6.71 s against 6.27 s (noisy: 6.38-7.32 against 6.26-7.93), cpu 19.1 s
// against 17.9 s; update 0.55 s against 0.53 s, 1.04x rsync; second patch
// 0.12 s, 2.0x find's time. The same install alone, 4 alternating pairs on
// tmpfs at load 13-16: peak 313.8-317.0 MiB against 327.2-330.4 MiB, wall
// 6.05-6.25 s against 6.14-6.65 s.
// A second patch then matched every scanned path against no exclusion
// patterns on the pool (with two log spans each), built an absolute path
// for every file although only directories and links use one, and sorted
// the manifest's chunk index by comparison. Now nothing is matched without
// patterns, files get no absolute path unless path case is corrected, and
// the index entries go straight into buckets of their ids' top bits (each
// bucket sorted in place). Second patches alone, alternating, cores 4-6
// (ms, medians, 21-31 pairs): no matching 142 -> 136 (load 12); no file
// paths 127 -> 128 wall (load 13), cpu 212-236 -> 187 ms (perf stat); the
// index 130 -> 123 (load 13); all three 138 -> 125 against find 64 (load
// 16-21): 2.16x -> 1.95x find's time. manifest_bench load (200,000 files,
// CPU time, core 5): 405-407 ms -> 296-312 ms. This bench, cores 4-6, load
// 29-17, 3 pairs, against the build before the three (--before): second
// patch 0.15 s against 0.15 s (noisy), cpu 0.23 s against 0.26 s, peak
// 55.7 MiB against 64.0 MiB, 2.28x find's time; fresh install and update
// carry other changes landed meanwhile (before/ours 1.12 and 1.35).
// A range's chunk rows then took a transaction of their own per slice; now
// they share the file-row writes' transactions (each still atomic in its
// own savepoint), and a file's checked path and target status are each read
// once. A fresh install commits 18,889 times instead of 36,229 (journal
// truncations), with 342,809 pwrite calls instead of 364,310 and 200,711
// fstatat instead of 260,688; context switches stay at 410-414 thousand.
// Cores 7-10, load 15-20 (other lanes' builds on the same cores), 6
// alternating fresh installs against the build before: wall 6.22-7.10-7.57 s
// against 6.54-7.02-9.73 s, cpu 16.9-19.5-20.3 s against 18.6-19.6-21.2 s:
// no change in speed at that load; curl | zstd 2.7 s (0.33x in a bench run
// at load 35). With 32 write jobs instead of 8 the same install took
// 5.0-6.0 s against 6.2-6.8 s: the per-file chain of hops (three blocking
// jobs and three database round trips, in the order the file's steps
// require) bounds it, not the commits: the database on tmpfs was no
// faster (3 pairs), the install directory on tmpfs about 20 % faster.
// A second patch then read its database only after the manifest: the file
// rows, the chunk consistency scan and the planner's chunk rows one after
// another on the database's one writing connection (about 65 ms after a
// 50 ms manifest load). Now an existing database that opens unchanged is
// opened and read while the manifest loads (a failed manifest leaves it as
// it was; anything else is loaded after the manifest as before). Cores 4-7,
// shared with other lanes' builds (about twice the times above for the
// same build), 30 pairs with --second-only against the build before
// (--before): at load 5-7 0.16-0.22-0.27 s against 0.18-0.24-0.28 s
// (1.05x), find 0.08 s (2.86x); at load 12 0.15-0.24-0.37 s against
// 0.19-0.26-0.38 s (1.09x), find 0.09 s (2.66x); cpu 0.27-0.28 s against
// 0.26 s. Phases from the tool's DEBUG log (its lines given times for the
// measurement), 12 alternating runs, medians: verification done 172 ms
// instead of 196 ms after the start. What did not help at that
// noise (30-40 alternating runs each, within 1-2 %): ending the tool with
// _Exit once its run loop had ended (skipping the pool's thread joins and
// the static destructors); the database scan's rows kept as read (no copy,
// a rotation instead of a sort); one planner worker per usable processor
// instead of per machine processor; the verification's file-system scan
// run ahead over the listing (the listing itself ends about when the
// manifest does). Where the rest goes: startup to the first log line
// 15-25 ms (libcrypto and libcurl loaded for the key and the clients),
// the listing 50-120 ms beside the manifest, the scan of the listed tree
// 25-40 ms on the run loop's thread, the planner 35-45 ms (its target
// chunks 13-19 ms), the close 3-5 ms.
// The write jobs then did not wait for chunks at all (Chunk wait summary:
// 0.003 ms per wait, the queue full ahead of them); a file's ~6 ms went to
// the hops of its steps: a row replacement alone took 2.5 ms on average,
// mostly queued behind the row batch's previous round trip, and a thread
// wake-up cost about 20 us of kernel time (try_to_wake_up 30 % of the
// samples, 250,000 voluntary context switches). Idle pool workers now look
// for work for 50 us before they sleep, and slices up to 128 KiB are
// written in place. Cores 8-11, load 12-9, 3 pairs, against the build
// before (--before, --fresh-only): wall 18.8-18.9-19.0 s against
// 16.0-21.6-22.7 s, cpu 24.2-24.5-24.6 s against 26.0-26.2-27.5 s, peak
// 181-275-296 MiB against 298-301-304 MiB; curl | zstd 4.5 s (0.24x).
// Bundle requests per install 347-655 (release 1 has 347 bundles) against
// 3,810-7,723. Tried and
// dropped: no worker wake per completed chunk (no fewer context switches),
// the row batch writing the rounds that arrive meanwhile on the database's
// thread (too noisy at load 11-19 to show a gain).
//
// The last round of work on the second patch and the update, measured
// afterwards as a whole: cores 7-10, load 9-17, 3 pairs, against the build
// before them (--before): fresh install 6.58 s against 8.15 s (1.24x), cpu
// 18.6 s against 22.3 s, peak 318 MiB against 310 MiB, 0.45x curl | zstd;
// update 0.54 s against 0.84 s, cpu 0.99 s against 1.26 s, rsync 0.70 s
// (1.31x rsync, before 0.83x: rsync's own times spread 0.63-1.44 s at that
// load); second patch 0.115 s against 0.180 s, cpu 0.22 s against 0.27 s,
// find 0.071 s: 1.62x find's time (before 2.54x).
// The database was then read ahead only without path-case correction,
// which the agent's patch requests turn on; now it is read ahead with it
// too (the install is still not listed ahead then: the correction renames
// as it lists). The planner waited for the last of the database's reads
// (its chunk rows, after the verification's two scans on the one
// connection) before it began; now it selects its target files meanwhile.
// The listing ahead left one core to the manifest; now it leaves two (the
// manifest and the database). Second patches alone, alternating, cores
// 7-10 (ms, medians): with correction on, a 300-file install, 250 pairs at
// load 7-8: 32.7 -> 31.1 (paired difference median 0.5); the planner beside
// the rows, 140 pairs at load 6-12: 96.5 -> 94.8, 102.3 -> 99.7, 99.1 ->
// 93.2; two cores left, 100 pairs at load 5-6: 98.8 -> 95.5, 100.9 -> 97.0.
// This bench against the build before the three (--before), cores 7-10:
// --second-only, 30 pairs, load 9-11: 0.109 s against 0.114 s, find 0.068 s
// (1.59x); all three runs, 3 pairs, load 10-7: second patch 0.093 s against
// 0.112 s, find 0.075 s: 1.25x find's time (before 1.49x in the same run);
// fresh install 7.75 s against 7.86 s; update 0.81 s against 0.49 s, 0.57x
// rsync, where the run above had the start of these builds at 0.54 s: three
// pairs of updates swing that much at such loads. Alternating updates
// alone, each from a fresh copy of the release 1 install and a sync, 8
// pairs at load 5-8: 525 ms against 528 ms. The whole bench once more,
// load 7-14: update 0.43 s against 0.55 s (rsync 1.10 s); second patch
// 0.115 s against 0.120 s, find 0.067 s (1.72x); fresh install 9.0 s
// against 8.2 s (0.39x curl | zstd). Tried and dropped:
// the installed files found from the file rows before the chunk rows come
// (220 pairs: +2.2, -3.4, +1.0 ms, nothing to see).
//
// The file's path checked inside its open job (its directories' status calls
// on the pool, not the run loop's thread, and no second walk when they all
// exist: 141,948 status calls per install instead of 200,554), 3 pairs
// against the build before, cores 3-6: wall 12.40 s against 12.78 s at load
// 12, 11.64 s against 11.56 s at load 8-12; cpu 19.9 s against 20.6 s and
// 18.3 s against 18.9 s. With everything of this round, against the build of
// two rounds before (--before), cores 7-10, load 11, 3 pairs: fresh install
// 11.99 s against 16.29 s (0.34x curl | zstd at that load), peak 317 MiB
// against 305 MiB; update 0.41 s against 0.56 s (1.17x rsync); second patch
// 0.077 s against 0.126 s, find 0.067 s (1.14x find's time). Again on cores
// 3-6, load 9.5-11, 2 pairs: fresh install 6.67 s, 0.50x curl | zstd, peak
// 326 MiB (with the allocator settings since dropped); update 1.17x rsync;
// second patch 1.55x find's time; --second-only, 20 pairs: 1.33x at load 11,
// and 1.54x at load 5.5 without those settings (0.108 s against 0.111 s
// with them).
//
// A file of one slice then took two transactions: its row and chunk rows,
// then (its mode and time set on the database's thread) its row as it ends;
// the job waited for both. Now the finishing steps run inside the slice's
// write, before the row is written: one commit per file. patcher_tool alone,
// cores 11-14, install and bundles on tmpfs, 5 alternating rounds at load
// 7-14: fresh install 6.45 s against 7.36 s (1.14x), cpu 18.7 s against
// 19.8 s, peak 313 MiB against 317 MiB. This bench (--fresh-only, 3 pairs,
// cores 11-14, load 5-12, against the build before): 6.11 s against 7.52 s
// (1.23x), cpu 18.3 s against 21.8 s, peak 312 MiB against 312 MiB; curl |
// zstd 3.42 s: 0.56x (before 0.45x); a second run at load 7-10: 7.88 s
// against 7.76 s (0.98x), cpu 20.7 s against 21.1 s, peak 314 MiB (one run
// 320.1) against 313 MiB, 0.46x. patcher_tool alone with the install on
// disk, 5 alternating pairs at load 9-13: 7.38-8.13-9.57 s against
// 7.69-8.20-9.05 s (faster in 4 pairs, paired difference median -0.40 s),
// cpu 20.3 s against 21.8 s. Per install 5,176 journal truncations
// instead of 7,752 and 246,621 pwrite calls instead of 328,793 (strace
// counts, one run each). Tried and dropped: the file's open (path check,
// directories, open, extension) run in place on the run loop's thread
// instead of the pool. This bench against the build with the change above,
// load 13-9: 7.52 s against 7.60 s (1.01x), cpu 18.6 s against 20.4 s,
// 12 % fewer context switches; with the install on tmpfs (where the
// extension zero-fills its pages, on the loop's one thread) 7.09 s against
// 6.45 s: the 8 jobs' opens then wait for one another.
//
// With path-case correction on (the agent's patch requests have it) the
// second patch then listed the install itself after the manifest and sent
// every entry through the renaming step (a coroutine, an absolute path and
// its ids worked out again per entry). Now it takes the listing made ahead
// and only miscased entries go through that step. Alternating second
// patches alone, cores 7-10, 20 pairs, load 16, against the build before:
// with correction 208.5 ms -> 157.6 ms (cpu 298 -> 260 ms, 2.83x -> 2.14x
// find's time), without it 133.1 -> 134.4 ms; again at load 7-8: 169.8 ->
// 131.2 ms (2.21x -> 1.71x), without it 99.3 -> 95.7 ms (1.36x -> 1.31x).
// This bench, --second-only,
// 20 pairs, load 11.6 (--before): 0.126 s against 0.120 s, find 0.074 s
// (1.70x). Where an up-to-date second patch's time goes (temporary timing
// marks, medians of 8-16 runs at load 9-13, ms after the start): the
// operation begins at 9-11 (the key's and the HTTP client's libraries
// loaded first), the manifest is in at 40-50, the file rows at 48-54 and
// the chunk consistency at 55-66 (one connection, one after the other, the
// chunk rows at 68-72 after them), the verification ends at 58-68, the plan
// at 84-97, the operation at 95-110; the exit takes 5-7 ms more (the address
// space's teardown). Tried and dropped: the three database reads on three
// connections at once (the writing one and two read-only ones, which share
// its lock until it writes): the file rows then ended at 65 instead of 48
// (four cores for them, the manifest and the listing), the verification at
// 73 instead of 59; only the chunk rows on a read-only connection beside
// the two scans: rows at 42 instead of 72, but file rows 67 instead of 54
// and the verification 77 instead of 68, the plan 100 instead of 97;
// alternating wall times 0.94x-0.99x the build before (15-30 pairs, load
// 9-15). One table lookup per expected casing instead of three: 135.7 ->
// 137.6 ms with correction (20 pairs, load 7-11).
//
// The chunks table was then stepped through twice on the one connection:
// by the consistency scan and, behind it, by the planner's chunk rows. Now
// the scan, once it has read every row healthy, hands those rows (their ids
// read along) to that read. Rows read in the database's order (signed ids)
// are rotated into the unsigned order instead of sorted, and the planner's
// look-up workers follow the processors the process may use (15 on these
// 4 cores before). Second patches alone, cores 11-14: user time 102-103 ms
// against 98-114 ms (perf stat, 4 alternating rounds of 30, load 5), wall
// within the noise (before/ours 0.94 and 1.01, 20 pairs, load 4); the
// workers, 60 pairs at load 3.8: cpu 229 ms against 238 ms, wall 1.05x.
// At these loads alternating wall times of one build swing between runs of
// 60 pairs from 105 to 150 ms, which hides changes of a few per cent. Tried
// and dropped: three listing workers instead of two (wall 0.96-1.00x).
//
// Where a fresh install's time went next (patcher_tool alone, cores 11-14,
// bundles and install on tmpfs, temporary timing marks, sums over the
// 20,000 files of the 8 write jobs): the open 24 %, the chunk runs 28 %,
// the row's write 41 % (the database's own work 0.24 ms per round of 2.9
// files on average, busy 40 % of the phase; the rest is the hops to its
// thread and back). No thread is saturated (the run loop's and the
// decompression thread about half busy each), but the four cores are
// nearly: 14-16 s of processor time in 5 s, with nginx beside it, against
// curl | zstd's 8-10 s. A fresh install makes about 12,000 range requests
// for the 347 bundles: once the queue holds 192 MiB, admission refills it
// one chunk per chunk read, and the worker builds a batch of whatever is
// pending at each pass, so with downloads ahead of the writes a batch
// carries about four chunks. Tried and dropped, alternating runs at load
// 1-9: download runs read where they are taken up instead of as
// coroutines of their own (the runs' summed time fell from 9.5 s to
// 3.2 s, but the waits moved to the open and the row writes: wall 5.06 s
// against 5.08 s, 6 pairs); zstd frames decompressed on the reading thread
// when only one may run at a time (about 30,000 fewer context switches, no
// faster, and peak 450 MiB against 320 MiB: the output buffers were then
// allocated on 24 threads, in as many allocator arenas); pool workers that
// sleep at once instead of looking for work for 50 us (5.38 s against
// 5.18 s, 5 pairs); release_builder packing the chunks in path id order
// (24,123 requests against 12,011: the plan follows the manifest's file
// order, which is the order the bundles already have). Measured only, as
// it would change the queue's admission rule: admission that, once
// started, fills the queue to its limit instead of to a little above
// 192 MiB (4 pairs, load 1-5): wall 5.28-5.60-6.00 s against
// 5.96-6.26-8.03 s, cpu 13.3-13.9 s against 16.6-18.1 s, 35 % fewer
// context switches, but peak 345-350 MiB against 318-323 MiB (the queue
// then sits nearer 256 MiB). This bench then,
// cores 11-14, load 4-6, 2 pairs: fresh install 6.00 s, curl | zstd 3.13 s
// (0.52x), peak 316 MiB; update 0.37 s, rsync 0.70 s (1.91x); second
// patch 0.100 s, find 0.054 s (1.87x); --second-only, 20-30 pairs, load 4-4.6:
// 1.25x, 1.36x and 1.39x find's time in three runs.
//
// What bounds the fresh install now (cores 11-14, bundles and install on
// tmpfs, a CI run on two other cores beside it, load 3-13): this bench,
// 2 pairs, 0.40x curl | zstd (9.84 s against 3.95 s, peak 308 MiB); with
// patcher_DECOMPRESS_CONCURRENCY=4 0.42x (8.98 s against 3.79 s, peak
// 329 MiB). The write jobs wait, not the cores: per file (one slice each,
// mostly) reading the chunk runs took 1.3 ms (waiting for a download
// 0.03 ms of it on average), writing the bytes 0.12 ms and the transaction
// of the rows with the finishing steps 1.9 ms, while the database's thread
// works 0.24 ms per round. With more write jobs than the configuration's 8
// (a temporary override, alternating rounds): 8 jobs 7.94-8.58 s, 16 jobs
// 5.99-7.07 s, 32 jobs 6.72-6.82 s at load 3-9; 8 jobs 12.18-12.45-12.51 s,
// 16 jobs 10.36-10.60-10.94 s, curl | zstd 4.18-4.26-4.78 s at load 7-13.
// The waits are the hand-offs between threads: about 48 threads share the
// four cores (the requests' threads, the pool's, the run loop, the
// database's, the decompression and the transport's drivers), which
// together waited 97 s runnable for a core in an install of about 11 s
// (per-thread schedstat, one of the four cores then also running a
// compiler; the run loop's thread ran 3.6 s and waited 2.1 s),
// and a wake-up took 0.26 ms on average before the woken thread ran (perf
// sched, 47,700 wake-ups, the longest 12 ms). Each chunk passes three of
// them on its way (counted with a preload shim: the decompression task's
// end 46,800, the completion channel's send 40,100 and the waiter's
// notification 43,500 per install), each file a few more. Tried and
// dropped: the run loop looking for work for 50 or 200 us before it
// sleeps (3 rounds: 8.66-8.69-8.70 s and 7.91-8.16-8.35 s against
// 7.56-8.53-8.87 s).
//
// Where the processor time goes against curl | zstd (patcher_tool alone,
// cores 11-14, bundles and install on tmpfs, load 2-5, perf stat): ours
// 15.4 s of task clock in 5.18 s (2.97 cores busy, 266,586 context
// switches), theirs 11.7 s in 3.23 s (3.61 cores, 271,235 switches: their
// pipes switch as often). System time is the same (7.1-8.1 s each); user
// time is twice theirs (7.4-8.0 s against 3.8-4.2 s). Of ours, waking and
// switching threads is about a quarter of all samples (the kernel's wake-up
// path under condition variable signals 7 %), allocation 9 % (18.0 million
// allocations per install, 97 % under 1 KiB: log fields, executors wrapped
// per hand-off, strings of the requests), copies in user space 5 % and
// the pool's workers looking for work 3.6 %; the digests take 3 %. This bench, 3
// pairs, load 2-4: 0.49x (5.49 s against 2.66 s), processor time 1.55x
// theirs: even with all four cores busy throughout, 0.8x would need at
// most 1.31x their processor time. Tried and dropped: download threads
// (the queue's tasks, the decompression and the transport's drivers) at a
// lower scheduling priority than the write jobs' (nice 5, 8 alternating
// rounds: 5.04-5.64-6.60 s against 4.88-5.78-6.16 s); other allocators
// preloaded, 4 rounds: 8-9 % faster, but peak 344-374 MiB against 320 MiB.
//
// Usage: install_bench [--work DIR] [--files N] [--bytes B] [--pairs N]
//                      [--cores LIST] [--casync] [--keep] [--tool PATCHER_TOOL]
//                      [--before PATCHER_TOOL] [--second-only] [--fresh-only]
// --before runs an earlier build of patcher_tool in every pair as well and
// prints it against ours. --second-only measures only the second patch, on
// the up-to-date install a run with --keep left in DIR. --fresh-only stops
// after the fresh install.
// The tree and the releases are kept in DIR between runs when made with the
// same figures. Needs python3, nginx, openssl, curl, zstd, rsync
// (and casync for --casync) at run time, and about 4x the tree's size free.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"

namespace fs = std::filesystem;
using testing_support::run_command;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "install_bench: " << what << '\n';
  std::exit(1);
}

std::string must(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) fail(argv[0] + " failed: " + r.err);
  return r.out;
}

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the process and its children
  double peak_mib = 0;  // largest resident size of any one process in it
};

// Runs `argv` (on the bench's cores) with standard output to /dev/null and
// measures it; fails the bench when it does not exit 0.
Measure measured(const std::vector<std::string>& argv) {
  std::vector<std::string> full = argv;
  std::vector<char*> cargv;
  for (auto& s : full) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  std::fflush(stdout);  // or the child writes what is buffered once more
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4 failed");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(fmt::format("{} failed ({})", argv[0], status));
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
}

struct Series {
  std::vector<Measure> runs;
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  std::vector<double> field(double Measure::*f) const {
    std::vector<double> v;
    for (const auto& m : runs) v.push_back(m.*f);
    return v;
  }
  double med(double Measure::*f) const { return median(field(f)); }
  std::string spread(double Measure::*f, const char* unit) const {
    auto v = field(f);
    std::sort(v.begin(), v.end());
    if (v.empty()) return "-";
    // Milliseconds show in runs under a second (a second patch, an update).
    if (v.back() < 1.0) return fmt::format("{:.3f}-{:.3f}-{:.3f}{}", v.front(), median(v), v.back(), unit);
    return fmt::format("{:.2f}-{:.2f}-{:.2f}{}", v.front(), median(v), v.back(), unit);
  }
};

void report(const std::string& what, const Series& ours, const std::string& peer_name, const Series& peer) {
  fmt::print("{}\n  ours: wall {}  cpu {}  peak {}\n  {}: wall {}  cpu {}  peak {}\n  ratio (peer/ours time): {:.2f}"
             "  cpu ours/peer: {:.2f}  memory ours/peer: {:.1f}\n",
             what, ours.spread(&Measure::wall, " s"), ours.spread(&Measure::cpu, " s"),
             ours.spread(&Measure::peak_mib, " MiB"), peer_name, peer.spread(&Measure::wall, " s"),
             peer.spread(&Measure::cpu, " s"), peer.spread(&Measure::peak_mib, " MiB"),
             peer.med(&Measure::wall) / ours.med(&Measure::wall), ours.med(&Measure::cpu) / peer.med(&Measure::cpu),
             ours.med(&Measure::peak_mib) / std::max(peer.med(&Measure::peak_mib), 1.0));
  std::fflush(stdout);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::uint64_t served_bytes(const fs::path& log, std::uintmax_t offset, const std::string& part) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint64_t total = 0;
  for (std::string uri, bytes; in >> uri >> bytes;) {
    if (uri.find(part) != std::string::npos) total += std::stoull(bytes);
  }
  return total;
}

std::uint64_t served_requests(const fs::path& log, std::uintmax_t offset, const std::string& part) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint64_t count = 0;
  for (std::string uri, bytes; in >> uri >> bytes;) {
    if (uri.find(part) != std::string::npos) ++count;
  }
  return count;
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void reset(const fs::path& p) {
  fs::remove_all(p);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "orv-install-bench";
  std::uint64_t files = 20000, bytes = std::uint64_t(2.08 * 1024 * 1024 * 1024);
  int pairs = 3;
  std::string cores = "0-3";
  bool with_casync = false, keep = false, second_only = false, fresh_only = false;
  std::string tool_override;  // another patcher_tool build to measure
  std::string before_tool;    // an earlier build, run alternately with ours
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--work") work = next();
    else if (a == "--files") files = std::stoull(next());
    else if (a == "--bytes") bytes = std::stoull(next());
    else if (a == "--pairs") pairs = std::stoi(next());
    else if (a == "--cores") cores = next();
    else if (a == "--casync") with_casync = true;
    else if (a == "--keep") keep = true;
    else if (a == "--second-only") second_only = true;
    else if (a == "--tool") tool_override = next();
    else if (a == "--before") before_tool = next();
    else if (a == "--fresh-only") fresh_only = true;
    else fail("unknown argument " + a);
  }
  // Every process of the bench (nginx included) on the same cores.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t at = 0; at < cores.size();) {
      const std::size_t end = std::min(cores.find(',', at), cores.size());
      const std::string part = cores.substr(at, end - at);
      const auto dash = part.find('-');
      const int lo = std::stoi(part.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
      at = end + 1;
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to cores " + cores);
  }
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string tool = tool_override.empty() ? (bin / "patcher_tool").string() : tool_override;
  const std::string builder = (bin / "release_builder").string();
  const fs::path script = fs::path(ORV_INSTALL_BENCH_SCRIPT);
  fs::create_directories(work);

  // The tree and both releases, kept while the figures stay the same.
  const std::string stamp = fmt::format("{} {}", files, bytes);
  const fs::path stamp_file = work / "made-with";
  std::string made;
  if (std::ifstream in(stamp_file); in) std::getline(in, made);
  const fs::path www = work / "www", key = work / "key.pem", pub = work / "pub.der";
  if (made != stamp) {
    fs::remove(stamp_file);
    reset(www);
    // The tree alone is kept too (it takes a while to write).
    const fs::path tree_stamp = work / "tree-made-with";
    std::string tree_made;
    if (std::ifstream in(tree_stamp); in) std::getline(in, tree_made);
    if (tree_made != stamp) {
      fmt::print("making the tree ({} files, {} bytes)...\n", files, bytes);
      std::fflush(stdout);
      must({"python3", script.string(), work.string(), "--files", std::to_string(files), "--bytes",
            std::to_string(bytes)});
      std::ofstream(tree_stamp) << stamp << '\n';
    }
    must({"openssl", "genrsa", "-out", key.string(), "2048"});
    must({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out", pub.string()});
    for (int v : {1, 2}) {
      fmt::print("building release {}...\n", v);
      std::fflush(stdout);
      auto id = must({builder, (work / fmt::format("r{}", v)).string(), "--out", www.string(), "--key", key.string(),
                      "--version", "4", "--min", "16384", "--avg", "65536", "--max", "262144"});
      id.erase(id.find_last_not_of(" \n") + 1);
      std::ofstream(work / fmt::format("r{}.id", v)) << id;
      if (v == 1) {
        std::ofstream list(work / "r1.bundles");
        for (const auto& e : fs::directory_iterator(www / "bundles")) list << e.path().filename().string() << '\n';
      }
    }
    std::ofstream(stamp_file) << stamp << '\n';
  }
  std::string id1, id2;
  std::ifstream(work / "r1.id") >> id1;
  std::ifstream(work / "r2.id") >> id2;

  // nginx with one worker, as the content services start it, but logging
  // every request's body bytes for the byte counts; it runs on the same
  // cores as everything else (the affinity is inherited).
  const fs::path ng = work / "nginx", log = ng / "bytes.log";
  reset(ng);
  fs::create_directories(ng / "temp");
  const auto port = content_services::free_port();
  std::ofstream(ng / "nginx.conf") << fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {w}/nginx.pid; error_log {w}/error.log warn;\n"
      "events {{ worker_connections 512; }}\n"
      "http {{ default_type application/octet-stream; sendfile on; keepalive_requests 1000000;\n"
      "  log_format bytes '$request_uri $body_bytes_sent'; access_log {w}/bytes.log bytes;\n"
      "  client_body_temp_path {w}/temp/b; proxy_temp_path {w}/temp/p; fastcgi_temp_path {w}/temp/f;\n"
      "  uwsgi_temp_path {w}/temp/u; scgi_temp_path {w}/temp/s;\n"
      "  server {{ listen 127.0.0.1:{port}; root {r}; }} }}\n",
      fmt::arg("w", ng.string()), fmt::arg("port", port), fmt::arg("r", www.string()));
  auto nginx = content_services::BackgroundProcess::start(
      {"/usr/sbin/nginx", "-p", ng.string(), "-e", (ng / "error.log").string(), "-c", (ng / "nginx.conf").string()});
  content_services::wait_for_port(port, "nginx");
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  const std::string url1 = origin + "/manifests/" + id1 + ".manifest";
  const std::string url2 = origin + "/manifests/" + id2 + ".manifest";
  const fs::path install = work / "install", db = work / "patch.db";
  const fs::path base = work / "base", base_db = work / "base.db";  // a release 1 install, kept
  const fs::path fetched = work / "fetched", peer_dir = work / "peer", peer_db = work / "peer.db";
  auto patch_with = [&](const std::string& program, const fs::path& dir, const fs::path& database,
                        const std::string& url) {
    return std::vector<std::string>{program, "patch", dir.string(), "--manifest", url, "--public-key", pub.string(),
                                    "--database", database.string()};
  };
  auto patch_argv = [&](const fs::path& dir, const fs::path& database, const std::string& url) {
    return patch_with(tool, dir, database, url);
  };
  auto before_report = [&](const std::string& what, const Series& before, const Series& ours) {
    if (before.runs.empty()) return;
    fmt::print("{}: before wall {} cpu {} peak {}; before/ours time {:.3f}\n", what,
               before.spread(&Measure::wall, " s"), before.spread(&Measure::cpu, " s"),
               before.spread(&Measure::peak_mib, " MiB"), before.med(&Measure::wall) / ours.med(&Measure::wall));
  };
  fmt::print("load before: {}\n", load_average());
  if (second_only && !(fs::exists(install) && fs::exists(db))) {
    fail("--second-only needs the install that a --keep run left");
  }

  // 1. Fresh install against curl | zstd -d of the same bundles.
  const std::string curl_all = fmt::format(
      "mkdir -p {out} && xargs -P 8 -I{{}} sh -c 'curl -sf {base}/bundles/{{}} | zstd -dq -o {out}/{{}}' < {list}",
      fmt::arg("out", fetched.string()), fmt::arg("base", origin),
      fmt::arg("list", (work / "r1.bundles").string()));
  Series fresh, curl, fresh_before, update, rsync, update_before;
  std::uint64_t our_bytes = 0, fresh_requests = 0;
  auto from_base = [&](const fs::path& to, const fs::path* database) {
    reset(to);
    must({"cp", "-a", base.string(), to.string()});
    if (database) {
      fs::remove(*database);
      fs::copy_file(base_db, *database);
    }
    must({"sync"});
  };
  if (!second_only) {
    for (int i = 0; i < pairs; ++i) {
      reset(install);
      fs::remove(db);
      must({"sync"});
      const auto log_before = file_size_or_zero(log);
      fresh.runs.push_back(measured(patch_argv(install, db, url1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fresh_requests = served_requests(log, log_before, "/bundles/");
      reset(fetched);
      must({"sync"});
      curl.runs.push_back(measured({"sh", "-c", curl_all}));
      if (!before_tool.empty()) {
        reset(install);
        fs::remove(db);
        must({"sync"});
        fresh_before.runs.push_back(measured(patch_with(before_tool, install, db, url1)));
      }
    }
    report(fmt::format("fresh install ({} files)", files), fresh, "curl | zstd -d, 8 at a time", curl);
    before_report("  fresh install", fresh_before, fresh);
    fmt::print("  bundle requests of our last fresh install: {}\n", fresh_requests);
    // The download queue's default limit of admitted bytes.
    constexpr double kQueueLimitMiB = 256;
    fmt::print("  goals: speed >= 0.8x ({:.2f}); peak <= queue limit + 64 MiB = {:.0f} MiB ({:.0f} MiB)\n",
               curl.med(&Measure::wall) / fresh.med(&Measure::wall), kQueueLimitMiB + 64,
               fresh.med(&Measure::peak_mib));
    reset(fetched);
    if (fresh_only) {
      fmt::print("load after: {}\n", load_average());
      if (!keep) reset(install);
      return 0;
    }

    // The release 1 install every update starts from (ours).
    if (!before_tool.empty()) {
      reset(install);
      fs::remove(db);
      (void)measured(patch_argv(install, db, url1));
    }
    reset(base);
    fs::remove(base_db);
    fs::rename(install, base);
    fs::rename(db, base_db);

    // 2. Update against rsync from a local copy of release 2.
    for (int i = 0; i < pairs; ++i) {
      from_base(install, &db);
      const auto before = file_size_or_zero(log);
      update.runs.push_back(measured(patch_argv(install, db, url2)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      our_bytes = served_bytes(log, before, "/");
      from_base(peer_dir, nullptr);
      rsync.runs.push_back(
          measured({"rsync", "-a", "--inplace", "--delete", (work / "r2").string() + "/", peer_dir.string() + "/"}));
      if (!before_tool.empty()) {
        from_base(peer_dir, &peer_db);
        update_before.runs.push_back(measured(patch_with(before_tool, peer_dir, peer_db, url2)));
      }
    }
    report("update 1 -> 2", update, "rsync -a --inplace --delete (local)", rsync);
    fmt::print("  goal: >= 0.8x rsync ({:.2f})\n", rsync.med(&Measure::wall) / update.med(&Measure::wall));
    before_report("  update", update_before, update);
    fmt::print("  bytes served for our update: {}\n", our_bytes);
  }

  // 3. A second patch of the up-to-date install against find.
  Series again, find, again_before;
  for (int i = 0; i < pairs; ++i) {
    again.runs.push_back(measured(patch_argv(install, db, url2)));
    find.runs.push_back(measured({"find", install.string(), "-type", "f", "-printf", "%s %T@\n"}));
    if (!before_tool.empty()) again_before.runs.push_back(measured(patch_with(before_tool, install, db, url2)));
  }
  report("second patch (up to date)", again, "find -printf", find);
  before_report("  second patch", again_before, again);
  fmt::print("  goal: at most 1.5x find's time ({:.2f}x)\n", again.med(&Measure::wall) / find.med(&Measure::wall));

  // 4. casync: a store of release 2 served by the same nginx, extracted with
  //    the release 1 install as seed.
  if (with_casync) {
    const fs::path store = www / "casync.castr", index = www / "r2.caidx";
    if (!fs::exists(index)) {
      fmt::print("casync make of release 2...\n");
      std::fflush(stdout);
      must({"casync", "make", "--store=" + store.string(), index.string(), (work / "r2").string()});
    }
    Series cas;
    std::uint64_t cas_bytes = 0;
    for (int i = 0; i < std::min(pairs, 2); ++i) {
      from_base(peer_dir, nullptr);
      const fs::path out = work / "casync-out";
      reset(out);
      const auto before = file_size_or_zero(log);
      cas.runs.push_back(measured({"casync", "extract", "--store=" + origin + "/casync.castr",
                                          "--seed=" + peer_dir.string(), origin + "/r2.caidx", out.string()}));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cas_bytes = served_bytes(log, before, "/");
      reset(out);
    }
    Series ours_again;
    ours_again.runs = update.runs;
    report("update 1 -> 2", ours_again, "casync extract --seed", cas);
    fmt::print("  bytes: ours {} casync {} (ours/casync {:.2f})\n", our_bytes, cas_bytes,
               double(our_bytes) / double(std::max<std::uint64_t>(cas_bytes, 1)));
  }
  fmt::print("load after: {}\n", load_average());
  if (!keep && !second_only) {
    reset(install);
    reset(peer_dir);
    reset(base);
  }
  return 0;
}
